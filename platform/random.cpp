/*
 * Turns libsodium's random bytes into raw strings, base64url text and UUIDs. Both text forms draw
 * through randomBytes, which initialises the library first, so callers need no setup call.
 */
#include "platform/random.h"

#include "platform/base64.h"

#include <sodium.h>

#include <stdexcept>

namespace platform {

void ensureSodium() {
    // A function-local static makes the first call thread-safe; sodium_init is idempotent anyway.
    static const int result = sodium_init();
    // sodium_init gives 1 when the library was already initialised, so only a negative result is a
    // failure.
    if (result < 0)
        throw std::runtime_error("libsodium could not be initialised");
}

std::string randomBytes(std::size_t count) {
    ensureSodium();
    std::string bytes(count, '\0');
    if (count > 0)
        randombytes_buf(bytes.data(), count);
    return bytes;
}

std::string randomBase64Url(std::size_t count) {
    return base64UrlEncode(randomBytes(count));
}

std::string uuidV4() {
    std::string bytes = randomBytes(16);
    // Sets the version and variant bits and leaves the other 122 random: 0xAB in byte 6 becomes
    // 0x4B, 0xFF in byte 8 becomes 0xBF.
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        const auto byte = static_cast<unsigned char>(bytes[i]);
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 0x0F]);
    }
    return out;
}

} // namespace platform
