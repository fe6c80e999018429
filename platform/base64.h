#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

// Strict base64 (RFC 4648): the standard alphabet with "+/" and the URL alphabet with "-_", each
// with or without "=" padding. Decoding accepts only the canonical text of some bytes: no other
// alphabet, no white space, no missing or extra padding when padded, no padding at all when
// unpadded, no length that no byte count gives, and no non-zero bits after the last byte.
namespace platform {

class Base64Error : public std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

std::string base64Encode(std::string_view bytes, bool padded = true);

// The length of the padded standard base64 of `bytes` bytes.
constexpr std::size_t base64EncodedLength(std::size_t bytes) {
    return (bytes + 2) / 3 * 4;
}

// Writes the padded standard base64 of `bytes` to `out`, which must have room for
// base64EncodedLength(bytes.size()) characters; the same text as base64Encode, several times
// faster. Its table lookups make its time depend on the bytes: for file contents and ciphertext,
// never for keys or tokens, which base64Encode encodes in constant time.
void base64EncodeTo(char* out, std::string_view bytes);

// Throws Base64Error.
std::string base64Decode(std::string_view text, bool padded = true);

std::string base64UrlEncode(std::string_view bytes, bool padded = false);

// Throws Base64Error.
std::string base64UrlDecode(std::string_view text, bool padded = false);

} // namespace platform
