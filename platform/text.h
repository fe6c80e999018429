#pragma once

#include <QString>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// UTF-8 text measured and cut the way the phone's runtime counts it (UTF-16 code units). Malformed
// input is read as decodeUtf8Lossy reads it: each maximal malformed part is one U+FFFD, which
// counts as one unit and may be cut after.
namespace platform {

// Strict UTF-8: no overlong forms, no encoded surrogates, nothing above U+10FFFF, no cut sequence.
bool isValidUtf8(std::string_view text);
// The offset of the first byte that breaks those rules; none for valid text.
std::optional<std::size_t> firstInvalidUtf8(std::string_view text);

// The text with every malformed part replaced by U+FFFD (one per maximal ill-formed subpart, as
// Unicode recommends and browsers do; Qt itself replaces byte by byte).
std::string decodeUtf8Lossy(std::string_view text);

// The number of UTF-16 code units of the text.
std::size_t utf16Length(std::string_view utf8);

// The byte length of the longest prefix that has at most `maxUnits` UTF-16 code units and splits
// neither a surrogate pair nor a UTF-8 sequence.
std::size_t utf16PrefixBytes(std::string_view utf8, std::size_t maxUnits);

// That prefix.
std::string cutToUtf16Units(std::string_view utf8, std::size_t maxUnits);

// The longest prefix of at most `maxBytes` bytes that splits no UTF-8 sequence.
std::string cutToUtf8Bytes(std::string_view utf8, std::size_t maxBytes);

// Whether valid UTF-8 text `a` sorts before `b` as their QStrings compare: by UTF-16 code units,
// a prefix first (which puts U+E000..U+FFFF after the characters beyond U+FFFF).
bool lessAsUtf16(std::string_view a, std::string_view b);

// UTF-8 to QString; malformed parts become U+FFFD.
QString toQString(std::string_view utf8);

// QString to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string toUtf8(const QString& text);

} // namespace platform
