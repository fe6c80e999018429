#pragma once

#include <cstddef>
#include <string>

// Cryptographically secure randomness from libsodium.
namespace platform {

// Initialises libsodium once per process; later calls are free. Throws std::runtime_error when
// the library cannot start (no usable random source).
void ensureSodium();

std::string randomBytes(std::size_t count);

// `count` random bytes as unpadded base64url text.
std::string randomBase64Url(std::size_t count);

// A random version-4 UUID: 36 lower-case characters grouped 8-4-4-4-12, the third group starting
// with 4 and the fourth with one of 8, 9, a, b.
std::string uuidV4();

} // namespace platform
