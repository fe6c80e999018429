/*
 * Converts bytes to base64 text and back in the standard and the URL alphabet. The four general
 * functions only choose flags for encode and decode, which leave the conversion to libsodium;
 * decode first checks length and alphabet itself. base64EncodeTo works apart from them, with a
 * table built at compile time, and writes straight into the caller's buffer.
 */
#include "platform/base64.h"

#include <sodium.h>

#include <array>
#include <cstring>

namespace platform {

namespace {

int variantOf(bool url, bool padded) {
    if (url)
        return padded ? sodium_base64_VARIANT_URLSAFE : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    return padded ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
}

std::string encode(std::string_view bytes, bool url, bool padded) {
    const int variant = variantOf(url, padded);
    // This length includes the terminating NUL that sodium_bin2base64 writes, so the buffer needs
    // that byte until the resize below.
    const std::size_t length = sodium_base64_encoded_len(bytes.size(), variant);
    std::string out(length, '\0');
    // An empty view may hold a null pointer; libsodium gets a valid address instead.
    static const unsigned char nothing = 0;
    const auto* data =
        bytes.empty() ? &nothing : reinterpret_cast<const unsigned char*>(bytes.data());
    sodium_bin2base64(out.data(), length, data, bytes.size(), variant);
    out.resize(length - 1); // the terminating NUL
    return out;
}

bool inAlphabet(char c, bool url, bool padded) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    // Passes "=" at any position; its place and number are left to libsodium.
    if (c == '=')
        return padded;
    return url ? (c == '-' || c == '_') : (c == '+' || c == '/');
}

std::string decode(std::string_view text, bool url, bool padded) {
    // libsodium checks the padding and the unused bits, but compares only the low bits of each
    // character, so bytes above 0x7F would pass for letters; the alphabet and the length rules are
    // checked here.
    const std::size_t remainder = text.size() % 4;
    // One left-over character carries 6 bits, too few for a byte, while two give one byte and
    // three give two.
    if (padded ? remainder != 0 : remainder == 1)
        throw Base64Error("base64 text of invalid length");
    for (const char c : text) {
        if (!inAlphabet(c, url, padded))
            throw Base64Error("invalid base64 character");
    }
    // Room for the largest result: 7 unpadded characters give 5 bytes, and 7 / 4 * 3 + 3 is 6.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    const char* const input = text.empty() ? "" : text.data();
    std::size_t length = 0;
    const char* end = nullptr;
    const int result =
        sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), input,
                          text.size(), nullptr, &length, &end, variantOf(url, padded));
    // Given an end pointer, libsodium reports success even when it stops early. "QQ==QQ==" passes
    // the checks above but ends after four characters, and is refused here.
    if (result != 0 || end != input + text.size())
        throw Base64Error("invalid base64 text");
    out.resize(length);
    return out;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit group: half of three bytes in one lookup.
constexpr std::array<char, 8192> makePairs() {
    std::array<char, 8192> pairs{};
    for (int group = 0; group < 4096; ++group) {
        // Group 1 puts "AB" at indexes 2 and 3; the high six bits give the first character.
        pairs[std::size_t(2 * group)] = kAlphabet[group >> 6];
        pairs[std::size_t(2 * group + 1)] = kAlphabet[group & 63];
    }
    return pairs;
}

constexpr std::array<char, 8192> kPairs = makePairs();

} // namespace

void base64EncodeTo(char* out, std::string_view bytes) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t whole = bytes.size() / 3 * 3;
    for (std::size_t i = 0; i < whole; i += 3, out += 4) {
        // "Man" is 0x4D616E: the upper half 0x4D6 looks up "TW" and the lower half 0x16E looks up
        // "Fu".
        const unsigned group = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8) | in[i + 2];
        std::memcpy(out, &kPairs[(group >> 12) * 2], 2);
        std::memcpy(out + 2, &kPairs[(group & 0xfff) * 2], 2);
    }
    const std::size_t left = bytes.size() - whole;
    if (left == 0)
        return;
    const unsigned first = in[whole];
    // A missing second byte counts as 0, so the unused bits are zero, as strict decoding demands:
    // "M" alone gives "TQ==".
    const unsigned second = left == 2 ? in[whole + 1] : 0;
    out[0] = kAlphabet[first >> 2];
    out[1] = kAlphabet[((first & 3) << 4) | (second >> 4)];
    out[2] = left == 2 ? kAlphabet[(second & 15) << 2] : '=';
    out[3] = '=';
}

std::string base64Encode(std::string_view bytes, bool padded) {
    return encode(bytes, false, padded);
}

std::string base64Decode(std::string_view text, bool padded) {
    return decode(text, false, padded);
}

std::string base64UrlEncode(std::string_view bytes, bool padded) {
    return encode(bytes, true, padded);
}

std::string base64UrlDecode(std::string_view text, bool padded) {
    return decode(text, true, padded);
}

} // namespace platform
