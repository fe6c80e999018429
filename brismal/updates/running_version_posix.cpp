/*
 * Copies the compiled-in `productVersion` into a string the caller owns.
 */
#include "brismal/updates/running_version.h"

#include "brismal/runtime/product_info.h"

namespace brismal {

std::string runningProductVersion() {
    return std::string(productVersion);
}

} // namespace brismal
