#pragma once

#include <string_view>

namespace brismal {

// What the program's version resource names it by; the secure store's folder is named after
// both.
inline constexpr std::string_view companyName = PELVARO_COMPANY_NAME;
inline constexpr std::string_view productName = "Pelvaro";

// The product version of the version resource: the version, "+", the build number.
inline constexpr std::string_view productVersion = PELVARO_PRODUCT_VERSION;

} // namespace brismal
