#pragma once

#include <string_view>

// The codes of the upload store's failures, as phones read them.
namespace tolvane::extensions::upload_codes {
inline constexpr std::string_view closed = "runtime_closed";
inline constexpr std::string_view invalid = "invalid_attachment";
inline constexpr std::string_view typeMismatch = "attachment_type_mismatch";
inline constexpr std::string_view tooLarge = "attachment_too_large";
inline constexpr std::string_view busy = "attachment_busy";
inline constexpr std::string_view capacity = "attachment_capacity";
inline constexpr std::string_view notFound = "attachment_not_found";
inline constexpr std::string_view incomplete = "attachment_incomplete";
inline constexpr std::string_view changed = "attachment_changed";
// The desktop could not store a frame (disk full, a file-size limit, an I/O error); the upload
// is gone and the phone may begin again.
inline constexpr std::string_view writeFailed = "attachment_write_failed";
} // namespace tolvane::extensions::upload_codes
