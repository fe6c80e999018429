/*
 * Scans UTF-8 through one shared decoder and uses its steps to validate, repair, count, cut and
 * order text, and to convert it to and from QString. A step covers at least one byte even when the
 * input is malformed, so the scanning loops always advance and land exactly on the end pointer.
 * Repairing, counting and cutting take the same steps, which keeps their results in agreement on
 * malformed input. Validation comes first in the conversions, so that well-formed text is copied
 * or handed to Qt unchanged.
 */
#include "platform/text.h"

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Step {
    char32_t codePoint;
    std::size_t length;
    bool valid;
};

// One code point, or one maximal ill-formed subpart: the longest start of a well-formed sequence
// that cannot be completed (at least one byte).
Step decodeOne(const unsigned char* p, const unsigned char* end) {
    // Reads without a bounds check: callers make sure that `p` is before `end`.
    const unsigned lead = p[0];
    if (lead < 0x80)
        return {lead, 1, true};
    std::size_t trailing = 0;
    char32_t codePoint = 0;
    // The narrowed range holds for the second byte alone; the loop widens it again afterwards. E0
    // 80 therefore fails at i = 1: E0 is one malformed part, and 80 is then decoded as another.
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        trailing = 1;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trailing = 2;
        codePoint = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0; // overlong below
        else if (lead == 0xED)
            high = 0x9F; // surrogates above
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trailing = 3;
        codePoint = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90; // overlong below
        else if (lead == 0xF4)
            high = 0x8F; // beyond U+10FFFF above
    } else {
        // Leads that can start nothing: a stray continuation byte (80..BF), C0 and C1, which would
        // only begin overlong forms, and F5 and up.
        return {kReplacement, 1, false};
    }
    for (std::size_t i = 1; i <= trailing; ++i) {
        // The length on failure leaves out the offending byte, which may start a character itself:
        // E2 82 41 gives a malformed part of two bytes, then "A". The bounds test must come first,
        // since `p[i]` may lie past the end.
        if (p + i >= end || p[i] < low || p[i] > high)
            return {kReplacement, i, false};
        low = 0x80;
        high = 0xBF;
        // Each trailing byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        codePoint = (codePoint << 6) | (p[i] & 0x3F);
    }
    return {codePoint, trailing + 1, true};
}

// Whether the 16 bytes at `p` are all below 0x80.
bool asciiOnly16(const unsigned char* p) {
    std::uint64_t first;
    std::uint64_t second;
    // Copying avoids an unaligned read through a cast pointer. The byte order of the words doesn't
    // matter, as the mask is the same for each byte.
    std::memcpy(&first, p, 8);
    std::memcpy(&second, p + 8, 8);
    return ((first | second) & 0x8080808080808080u) == 0;
}

const unsigned char* bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

// Expects a code point up to U+10FFFF that is no surrogate, and checks neither. U+FFFD, for
// instance, becomes EF BF BD.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

} // namespace

std::optional<std::size_t> firstInvalidUtf8(std::string_view text) {
    const unsigned char* const start = bytes(text);
    const unsigned char* p = start;
    const unsigned char* const end = p + text.size();
    while (p != end) {
        // Texts are mostly ASCII: its runs are skipped 16 bytes at a time.
        if (end - p >= 16 && asciiOnly16(p)) {
            p += 16;
            continue;
        }
        // Also taken when a block of 16 holds some non-ASCII byte: the ASCII ahead of it is passed
        // one byte at a time.
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const Step step = decodeOne(p, end);
        // The offset is where the malformed sequence starts, not the byte at which it fails: 41 E2
        // 82 41 gives 1, not 3.
        if (!step.valid)
            return std::size_t(p - start);
        p += step.length;
    }
    return std::nullopt;
}

bool isValidUtf8(std::string_view text) {
    return !firstInvalidUtf8(text);
}

std::string decodeUtf8Lossy(std::string_view text) {
    if (isValidUtf8(text))
        return std::string(text);
    std::string out;
    // A starting size, not a bound: a lone FF grows from one byte to the three of U+FFFD, and the
    // string grows as needed.
    out.reserve(text.size() + 16);
    const unsigned char* p = bytes(text);
    const unsigned char* const end = p + text.size();
    while (p != end) {
        const Step step = decodeOne(p, end);
        if (step.valid)
            out.append(reinterpret_cast<const char*>(p), step.length);
        else
            appendUtf8(out, kReplacement);
        p += step.length;
    }
    return out;
}

std::size_t utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    const unsigned char* p = bytes(utf8);
    const unsigned char* const end = p + utf8.size();
    while (p != end) {
        if (*p < 0x80) {
            ++p;
            ++units;
            continue;
        }
        const Step step = decodeOne(p, end);
        // A malformed step carries U+FFFD and so counts one unit, while F0 9F 98 80 (U+1F600)
        // counts two.
        units += step.codePoint >= 0x10000 ? 2 : 1;
        p += step.length;
    }
    return units;
}

std::size_t utf16PrefixBytes(std::string_view utf8, std::size_t maxUnits) {
    std::size_t units = 0;
    const unsigned char* const begin = bytes(utf8);
    const unsigned char* p = begin;
    const unsigned char* const end = p + utf8.size();
    while (p != end) {
        if (*p < 0x80) {
            if (units == maxUnits)
                break;
            ++units;
            ++p;
            continue;
        }
        const Step step = decodeOne(p, end);
        const std::size_t stepUnits = step.codePoint >= 0x10000 ? 2 : 1;
        // A pair that doesn't fit ends the prefix even with one unit to spare: "a" followed by
        // U+1F600 at `maxUnits` 2 gives one byte.
        if (units + stepUnits > maxUnits)
            break;
        units += stepUnits;
        p += step.length;
    }
    return static_cast<std::size_t>(p - begin);
}

std::string cutToUtf16Units(std::string_view utf8, std::size_t maxUnits) {
    return std::string(utf8.substr(0, utf16PrefixBytes(utf8, maxUnits)));
}

std::string cutToUtf8Bytes(std::string_view utf8, std::size_t maxBytes) {
    if (utf8.size() <= maxBytes)
        return std::string(utf8);
    const unsigned char* const begin = bytes(utf8);
    const unsigned char* p = begin;
    const unsigned char* const end = p + utf8.size();
    while (p != end) {
        const std::size_t length = *p < 0x80 ? 1 : decodeOne(p, end).length;
        // The bytes are kept as they are, malformed parts included, and a part is never split. E2
        // 82 AC at `maxBytes` 2 gives an empty string.
        if (static_cast<std::size_t>(p - begin) + length > maxBytes)
            break;
        p += length;
    }
    return std::string(utf8.substr(0, static_cast<std::size_t>(p - begin)));
}

bool lessAsUtf16(std::string_view a, std::string_view b) {
    const auto [inA, inB] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    // This test has to precede the next one: for equal texts both iterators are at their ends, and
    // the answer must be false for a strict order.
    if (inB == b.end())
        return false;
    if (inA == a.end())
        return true;
    // Byte order is code point order; UTF-16 differs only where one side is beyond U+FFFF and
    // the other at or above U+E000, so the code points where the texts part decide.
    std::size_t at = static_cast<std::size_t>(inA - a.begin());
    // Goes back to the lead byte of the differing character. Both texts are equal before the
    // mismatch, so the same offset serves for `b`: C3 A9 and C3 AA differ at 1 and are decoded
    // from 0.
    while (at > 0 && (static_cast<unsigned char>(a[at]) & 0xC0) == 0x80)
        --at;
    auto rank = [](std::string_view text, std::size_t from) {
        const unsigned char* p = bytes(text) + from;
        const char32_t c = decodeOne(p, bytes(text) + text.size()).codePoint;
        // Moves the characters beyond U+FFFF down to 0xD800..0x10D7FF and U+E000..U+FFFF up to
        // 0x10E000..0x10FFFF, so the ranges never meet. U+1F600 ranks 0x1CE00, below U+FF5E at
        // 0x10FF5E.
        return c < 0xD800 ? c : c >= 0x10000 ? c - 0x10000 + 0xD800 : c + 0x100000;
    };
    return rank(a, at) < rank(b, at);
}

QString toQString(std::string_view utf8) {
    // Qt replaces malformed input byte by byte; decode it here so that every count in this file
    // agrees with the QString.
    if (isValidUtf8(utf8))
        return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    const std::string clean = decodeUtf8Lossy(utf8);
    return QString::fromUtf8(clean.data(), static_cast<qsizetype>(clean.size()));
}

std::string toUtf8(const QString& text) {
    bool surrogates = false;
    for (const QChar c : text) {
        if (c.isSurrogate()) {
            surrogates = true;
            break;
        }
    }
    if (!surrogates) {
        const QByteArray encoded = text.toUtf8();
        return std::string(encoded.constData(), static_cast<std::size_t>(encoded.size()));
    }
    // Qt writes "?" for an unpaired surrogate; U+FFFD keeps the damage visible as such.
    std::string out;
    // Three bytes per unit is the upper bound, as a surrogate pair needs four bytes for its two
    // units.
    out.reserve(static_cast<std::size_t>(text.size()) * 3);
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = text[i].unicode();
        // The index is tested before the next unit is read. A high surrogate without a low one
        // after it consumes just itself, so the following unit is still encoded.
        if (QChar::isHighSurrogate(unit) && i + 1 < size &&
            QChar::isLowSurrogate(text[i + 1].unicode())) {
            appendUtf8(out, QChar::surrogateToUcs4(unit, text[i + 1].unicode()));
            ++i;
        } else if (QChar::isSurrogate(unit)) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

} // namespace platform
