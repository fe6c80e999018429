/*
 * Computes SHA-256 with the processor's SHA instructions where they exist and with libsodium
 * otherwise. Each hash object picks its path at construction and keeps it, because the two hold
 * their progress in different members. On the accelerated path, add gathers input into 64-byte
 * blocks for shaBlocks, and finish pads the rest, writes out the state and restarts the object for
 * the next message. On the portable path the same calls pass straight to libsodium, which does its
 * own buffering and padding.
 */
#include "platform/hashes.h"
#include "platform/random.h"

#include <sodium.h>

#include <algorithm>

#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#define PELVARO_SHA_X86 1
#include <immintrin.h>
#if defined(_MSC_VER)
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#endif

#if defined(PELVARO_SHA_X86) && defined(__GNUC__)
// GCC and Clang accept these intrinsics only in functions built for the matching target. Marking
// single functions keeps the rest of the file runnable on processors without them.
#define PELVARO_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))
#else
#define PELVARO_SHA_TARGET
#endif

namespace platform {

namespace {

constexpr std::array<std::uint32_t, 8> initialState{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

#if defined(PELVARO_SHA_X86)

// The alignment is required: fourRounds reads these with an aligned load, which faults on an
// address that is not a multiple of 16.
alignas(16) constexpr std::uint32_t roundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

bool processorHasSha() {
    unsigned int a = 0, b = 0, c = 0, d = 0;
#if defined(_MSC_VER)
    int registers[4] = {};
    __cpuid(registers, 0);
    // Leaf 7 holds the SHA bit, and asking for a leaf above the supported maximum gives unrelated
    // data.
    if (registers[0] < 7)
        return false;
    __cpuid(registers, 1);
    c = unsigned(registers[2]);
    __cpuidex(registers, 7, 0);
    b = unsigned(registers[1]);
#else
    if (__get_cpuid_max(0, nullptr) < 7)
        return false;
    __cpuid(1, a, b, c, d);
    // The next query overwrites all four registers, so leaf 1's value is set aside first.
    const unsigned int leafOneC = c;
    __cpuid_count(7, 0, a, b, c, d);
    c = leafOneC;
#endif
    // SHA support alone is not enough: shaBlocks also uses byte shuffles and alignr from SSSE3 and
    // a blend from SSE4.1.
    const bool ssse3 = (c & (1u << 9)) != 0;
    const bool sse41 = (c & (1u << 19)) != 0;
    const bool sha = (b & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
}

// Four rounds: the message words plus their constants, two rounds per instruction.
PELVARO_SHA_TARGET inline void fourRounds(__m128i& abef, __m128i& cdgh, __m128i words, int group) {
    const __m128i constants =
        _mm_load_si128(reinterpret_cast<const __m128i*>(roundConstants + 4 * group));
    __m128i sum = _mm_add_epi32(words, constants);
    // Each instruction does two rounds and returns the new A, B, E, F, while the old ones become
    // C, D, G, H. The first result therefore goes into `cdgh`, and the second call swaps the roles
    // back, so both names are right again after four rounds.
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, sum);
    // The instruction reads only the low two words of the sum, so the upper two are moved down for
    // the second pair of rounds.
    sum = _mm_shuffle_epi32(sum, 0x0E);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, sum);
}

PELVARO_SHA_TARGET void shaBlocks(std::uint32_t* state, const unsigned char* data,
                                  std::size_t count) {
    // Reverses the bytes within each 32-bit word, since SHA-256 reads words big-endian: the bytes
    // 61 62 63 80 load as 0x61626380.
    const __m128i byteOrder = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    // The instructions keep the state as the words A, B, E, F and C, D, G, H.
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    // Register names list their words from the highest lane to the lowest. The shuffles put the
    // pairs in order, then alignr joins AB with EF and the blend joins CD with GH.
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    // A count of zero leaves the state as it was, which add relies on when input fills no whole
    // block.
    for (; count > 0; --count, data += 64) {
        const __m128i savedAbef = abef;
        const __m128i savedCdgh = cdgh;
        // Unrolled, the words stay in registers and each group's schedule overlaps the rounds
        // before it; looped, they go through memory and every block waits on it.
        __m128i words[4];
#pragma GCC unroll 4
        for (int group = 0; group < 4; ++group) {
            const __m128i loaded =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * group));
            words[group] = _mm_shuffle_epi8(loaded, byteOrder);
            fourRounds(abef, cdgh, words[group], group);
        }
#pragma GCC unroll 12
        for (int group = 4; group < 16; ++group) {
            // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four words at a time.
            const __m128i& w16 = words[group % 4];
            const __m128i& w12 = words[(group + 1) % 4];
            const __m128i& w8 = words[(group + 2) % 4];
            const __m128i& w4 = words[(group + 3) % 4];
            // `words` is a ring of the last 16 words. For group 4, `w16` holds W[0..3] and `w4`
            // W[12..15]. msg1 gives W[t-16] + s0(W[t-15]), alignr picks W[9..12] as the W[t-7]
            // terms, and msg2 adds s1, feeding its own first two results into the last two.
            __m128i next = _mm_sha256msg1_epu32(w16, w12);
            next = _mm_add_epi32(next, _mm_alignr_epi8(w4, w8, 4));
            next = _mm_sha256msg2_epu32(next, w4);
            // Replaces the oldest four words, which `w16` refers to, so this must follow their use
            // in msg1.
            words[group % 4] = next;
            fourRounds(abef, cdgh, next, group);
        }
        // A block's result is the rounds' output added to the state from before the block.
        abef = _mm_add_epi32(abef, savedAbef);
        cdgh = _mm_add_epi32(cdgh, savedCdgh);
    }

    // Undoes the rearrangement from the start, so `state` is again A to H in memory order.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

#else

bool processorHasSha() {
    return false;
}

void shaBlocks(std::uint32_t*, const unsigned char*, std::size_t) {
    // Not reached through Sha256: without the instructions `hasSha` is false, and add and finish
    // return on the portable path before any block is processed.
    throw std::logic_error("no SHA instructions on this processor");
}

#endif

// Set during static initialisation. A hash object built earlier by another file's static reads
// false and takes the portable path, which gives the same digest.
const bool hasSha = processorHasSha();

} // namespace

bool Sha256::accelerated() {
    return hasSha;
}

Sha256::Sha256()
    : m_accelerated(hasSha) {
    restart();
}

void Sha256::restart() {
    m_state = initialState;
    m_buffered = 0;
    m_length = 0;
    // Only the portable path needs libsodium, so only there can a failed initialisation throw.
    if (!m_accelerated) {
        ensureSodium();
        crypto_hash_sha256_init(&m_portable);
    }
}

void Sha256::addBlocks(const unsigned char* blocks, std::size_t count) {
    shaBlocks(m_state.data(), blocks, count);
}

void Sha256::add(std::string_view bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t size = bytes.size();
    if (!m_accelerated) {
        crypto_hash_sha256_update(&m_portable, data, size);
        return;
    }
    m_length += size;
    if (m_buffered > 0) {
        const std::size_t taken = std::min(size, m_buffer.size() - m_buffered);
        std::memcpy(m_buffer.data() + m_buffered, data, taken);
        m_buffered += taken;
        data += taken;
        size -= taken;
        // Here all input has been taken and the block is still short. Going on would reset
        // `m_buffered` to 0 below and lose the gathered bytes.
        if (m_buffered < m_buffer.size())
            return;
        addBlocks(m_buffer.data(), 1);
        m_buffered = 0;
    }
    // Whole blocks are hashed straight from the caller's memory. With an empty buffer, 150 bytes
    // make two blocks and leave 22 to keep, so fewer than 64 bytes are buffered between calls.
    addBlocks(data, size / 64);
    data += size / 64 * 64;
    size %= 64;
    std::memcpy(m_buffer.data(), data, size);
    m_buffered = size;
}

std::string Sha256::finish() {
    std::string digest(32, '\0');
    auto* out = reinterpret_cast<unsigned char*>(digest.data());
    if (!m_accelerated) {
        crypto_hash_sha256_final(&m_portable, out);
        restart();
        return digest;
    }
    // The padding: one bit, zeros up to 8 bytes before a block's end, the length in bits.
    const std::uint64_t bits = m_length * 8;
    unsigned char tail[128] = {};
    std::memcpy(tail, m_buffer.data(), m_buffered);
    tail[m_buffered] = 0x80;
    // The marker byte and the length need 9 bytes: 55 buffered bytes still fit one block, 56 need
    // a second.
    const std::size_t tailBytes = m_buffered + 9 <= 64 ? 64 : 128;
    // The length is written big-endian, lowest byte last: for "abc" the 24 bits put 0x18 in the
    // final byte.
    for (int byte = 0; byte < 8; ++byte)
        tail[tailBytes - 1 - byte] = static_cast<unsigned char>(bits >> (8 * byte));
    addBlocks(tail, tailBytes / 64);
    for (std::size_t word = 0; word < 8; ++word)
        for (int byte = 0; byte < 4; ++byte)
            out[4 * word + byte] = static_cast<unsigned char>(m_state[word] >> (24 - 8 * byte));
    // Makes the object ready for a new message, so a second finish gives the digest of empty
    // input.
    restart();
    return digest;
}

std::string Sha256::finishHex() {
    return toHex(finish());
}

void Sha256::addData(QByteArrayView bytes) {
    add(std::string_view(bytes.data(), std::size_t(bytes.size())));
}

std::string sha256(std::string_view bytes) {
    Sha256 hash;
    hash.add(bytes);
    return hash.finish();
}

std::string sha256Hex(std::string_view bytes) {
    return toHex(sha256(bytes));
}

} // namespace platform
