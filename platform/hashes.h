#pragma once

#include <QByteArrayView>
#include <sodium.h>

#include <array>
#include <cstdint>

#include <string>
#include <string_view>

// Message digests as raw bytes or lower-case hexadecimal text.
namespace platform {

std::string sha256(std::string_view bytes);
std::string sha256Hex(std::string_view bytes);
std::string sha1(std::string_view bytes);
std::string sha1Hex(std::string_view bytes);
std::string md5(std::string_view bytes);
std::string md5Hex(std::string_view bytes);

// Lower-case hexadecimal, two digits per byte.
std::string toHex(std::string_view bytes);

// SHA-256 over input that arrives in pieces (large files read in blocks, streamed downloads,
// uploads as their frames come), with the processor's SHA instructions where it has them (x86-64
// since about 2017) and libsodium's portable code elsewhere. The portable code hashes about as
// fast as a whole upload travels, so it would set the pace of every upload; the instructions are
// several times faster.
class Sha256 {
public:
    Sha256();

    void add(std::string_view bytes);
    void addData(QByteArrayView bytes);

    // The digest of everything added; the object starts over afterwards.
    std::string finish();
    std::string finishHex();

    // Whether this processor's instructions are used.
    static bool accelerated();

private:
    void restart();
    void addBlocks(const unsigned char* blocks, std::size_t count);

    bool m_accelerated = false;
    crypto_hash_sha256_state m_portable{};
    std::array<std::uint32_t, 8> m_state{};
    std::array<unsigned char, 64> m_buffer{};
    std::size_t m_buffered = 0;
    std::uint64_t m_length = 0;
};

} // namespace platform
