#include "platform/base64.h"

#include <sodium.h>

namespace platform {

namespace {

int variantOf(bool url, bool padded) {
    if (url)
        return padded ? sodium_base64_VARIANT_URLSAFE : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    return padded ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
}

std::string encode(std::string_view bytes, bool url, bool padded) {
    const int variant = variantOf(url, padded);
    const std::size_t length = sodium_base64_encoded_len(bytes.size(), variant);
    std::string out(length, '\0');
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
    if (c == '=')
        return padded;
    return url ? (c == '-' || c == '_') : (c == '+' || c == '/');
}

std::string decode(std::string_view text, bool url, bool padded) {
    // libsodium checks the padding and the unused bits, but compares only the low bits of each
    // character, so bytes above 0x7F would pass for letters; the alphabet and the length rules are
    // checked here.
    const std::size_t remainder = text.size() % 4;
    if (padded ? remainder != 0 : remainder == 1)
        throw Base64Error("base64 text of invalid length");
    for (const char c : text) {
        if (!inAlphabet(c, url, padded))
            throw Base64Error("invalid base64 character");
    }
    std::string out(text.size() / 4 * 3 + 3, '\0');
    const char* const input = text.empty() ? "" : text.data();
    std::size_t length = 0;
    const char* end = nullptr;
    const int result =
        sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), input,
                          text.size(), nullptr, &length, &end, variantOf(url, padded));
    if (result != 0 || end != input + text.size())
        throw Base64Error("invalid base64 text");
    out.resize(length);
    return out;
}

} // namespace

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
