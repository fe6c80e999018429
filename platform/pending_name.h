#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>

namespace platform {

// The name a durable replacement of the file `name` gives its pending file when its caller names
// none: a dot, `name`, pendingMarker and pendingRandomLength letters or digits. Hidden and marked
// as this program's, so that no file a user names (a "name.backup", a "name.old123") has this
// form and a removal of leftovers never takes one.
inline constexpr std::string_view pendingMarker = ".pelvaro-pending-";
inline constexpr std::size_t pendingRandomLength = 6;
// What the random part is made of (POSIX: as mkstemp makes it).
inline constexpr std::string_view pendingRandomAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Whether the folder entry `entry` has the pending form for the file `target` (names only).
template <typename Char>
constexpr bool isPendingName(std::basic_string_view<Char> entry,
                             std::basic_string_view<Char> target) {
    if (entry.size() != 1 + target.size() + pendingMarker.size() + pendingRandomLength ||
        entry.front() != Char('.') || entry.substr(1, target.size()) != target)
        return false;
    const std::basic_string_view<Char> rest = entry.substr(1 + target.size());
    for (std::size_t i = 0; i < pendingMarker.size(); ++i) {
        if (rest[i] != Char(pendingMarker[i]))
            return false;
    }
    for (const Char c : rest.substr(pendingMarker.size())) {
        const auto code = static_cast<std::make_unsigned_t<Char>>(c);
        if (code > 0x7f || pendingRandomAlphabet.find(char(code)) == std::string_view::npos)
            return false;
    }
    return true;
}

} // namespace platform
