/*
 * Holds the SHA-256 code to published answers and to a second implementation. The known answers go
 * through the one-shot call; the comparison feeds the incremental hasher the same bytes in pieces
 * of several sizes, so its result must not depend on how the input was split.
 */
#include "platform/hashes.h"
#include "platform/random.h"

#include <sodium.h>

#include <gtest/gtest.h>

namespace {

using platform::Sha256;

// libsodium's portable digest, the reference the accelerated one must agree with.
std::string portableSha256Hex(std::string_view bytes) {
    platform::ensureSodium();
    std::string digest(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()),
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return platform::toHex(digest);
}

TEST(Sha256Test, KnownAnswers) {
    struct Case {
        std::string input;
        std::string digest;
    };
    // The third input is 56 bytes long: with the padding's marker byte and 8-byte length it needs
    // 65, so the padding spills into a second block.
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [input, digest] : cases)
        EXPECT_EQ(platform::sha256Hex(input), digest) << input.size() << " bytes";
}

// Every length around the padding's edges (55, 56, 63, 64 bytes of a last block), added in
// pieces that fill the buffer partly, exactly and across blocks, against libsodium's digest.
TEST(Sha256Test, AgreesWithThePortableDigestForAnyLengthAndPieces) {
    const std::string bytes = platform::randomBytes(4096);
    // Up to 300 bytes covers four full blocks and a partial fifth of 44 bytes. At length 0 the
    // inner loop adds nothing, so finishing an untouched hasher is tested too.
    for (std::size_t length = 0; length <= 300; ++length) {
        const std::string input = bytes.substr(0, length);
        const std::string expected = portableSha256Hex(input);
        // A piece of 65 fills a block and leaves one byte over; 1000 exceeds every length here, so
        // the input arrives in one call.
        for (const std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(64),
                                        std::size_t(65), std::size_t(1000)}) {
            Sha256 hash;
            for (std::size_t offset = 0; offset < length; offset += piece)
                hash.add(std::string_view(input).substr(offset, piece));
            ASSERT_EQ(hash.finishHex(), expected) << length << " bytes in pieces of " << piece;
        }
    }
    EXPECT_EQ(platform::sha256Hex(bytes), portableSha256Hex(bytes));
}

} // namespace
