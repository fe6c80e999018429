/*
 * Judges an error code by its category first; a code from any other category never counts as
 * exhaustion.
 */
#include "platform/errors.h"

#include <cerrno>

namespace platform {

bool isDescriptorExhaustion(const std::error_code& error) {
    if (error.category() == std::generic_category())
        return error.value() == EMFILE || error.value() == ENFILE;
    if (error.category() == std::system_category())
        return isDescriptorExhaustion(error.value());
    return false;
}

} // namespace platform
