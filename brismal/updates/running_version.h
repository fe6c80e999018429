#pragma once

#include <string>

namespace brismal {

// The product version of the running program ("2.1.0+2026100904"): its version resource on
// Windows, the version compiled in elsewhere. Empty when it cannot be read.
std::string runningProductVersion();

} // namespace brismal
