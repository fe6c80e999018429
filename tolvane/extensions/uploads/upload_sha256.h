#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::extensions::uploads {

// SHA-256 over bytes that arrive in pieces, with the processor's SHA instructions where it has
// them (x86-64 since about 2017) and libsodium's portable code elsewhere. The portable code
// hashes about as fast as a whole upload travels, so it would set the pace of every upload; the
// instructions are several times faster.
class UploadSha256 {
public:
    UploadSha256();

    void add(std::string_view bytes);
    // The digest of everything added, in lower-case hex; the object is spent afterwards.
    std::string finishHex();

    // Whether this processor's instructions are used.
    static bool accelerated();

private:
    void addBlocks(const unsigned char* blocks, std::size_t count);

    bool m_accelerated = false;
    crypto_hash_sha256_state m_portable{};
    std::array<std::uint32_t, 8> m_state{};
    std::array<unsigned char, 64> m_buffer{};
    std::size_t m_buffered = 0;
    std::uint64_t m_length = 0;
};

// The same over bytes at hand.
std::string uploadSha256Hex(std::string_view bytes);

} // namespace tolvane::extensions::uploads
