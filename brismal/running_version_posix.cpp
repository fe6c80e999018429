/*
 * Returns the version constant compiled into the program as a string.
 */
#include "brismal/running_version.h"

#include "brismal/product_info.h"

namespace brismal {

std::string runningProductVersion() {
    return std::string(productVersion);
}

} // namespace brismal
