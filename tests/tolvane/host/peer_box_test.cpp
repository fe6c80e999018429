#include "tolvane/host/peer_box.h"

#include "platform/random.h"

#include <gtest/gtest.h>
#include <sodium.h>

using tolvane::host::PeerBox;

namespace {

std::string fixed(unsigned char seed, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = char(seed + i);
    return bytes;
}

struct Keys {
    marquell::SecretKey desktop{fixed(1, 32)};
    std::string phoneSecret = fixed(77, 32);
    std::string phonePublic = std::string(32, '\0');
    Keys() {
        platform::ensureSodium();
        crypto_scalarmult_base(reinterpret_cast<unsigned char*>(phonePublic.data()),
                               reinterpret_cast<const unsigned char*>(phoneSecret.data()));
    }
};

// The layout the phone depends on: nonce, then the NaCl box, the same bytes crypto_box_easy
// makes with the phone's keys.
TEST(PeerBox, FrameIsNonceThenTheStandardBox) {
    Keys keys;
    auto box = PeerBox::make(keys.desktop, keys.phonePublic);
    ASSERT_TRUE(box);
    const std::string nonce = fixed(200, 24);
    const std::string frame = box->seal("hello phone", nonce);
    ASSERT_EQ(frame.size(), 24u + 16u + 11u);
    EXPECT_EQ(frame.substr(0, 24), nonce);

    const std::string desktopPublic = PeerBox::publicKey(keys.desktop);
    std::string expected(16 + 11, '\0');
    const int sealed =
        crypto_box_easy(reinterpret_cast<unsigned char*>(expected.data()),
                        reinterpret_cast<const unsigned char*>("hello phone"), 11,
                        reinterpret_cast<const unsigned char*>(nonce.data()),
                        reinterpret_cast<const unsigned char*>(desktopPublic.data()),
                        reinterpret_cast<const unsigned char*>(keys.phoneSecret.data()));
    ASSERT_EQ(sealed, 0);
    EXPECT_EQ(frame.substr(24), expected) << "both directions share one box key";
    EXPECT_EQ(box->open(frame), "hello phone");
    EXPECT_NE(box->seal("x").substr(0, 24), box->seal("x").substr(0, 24)) << "fresh nonces";
}

// A frame sealed into the caller's buffer is the same kind of frame: it fills exactly its
// room, opens, carries a fresh nonce of ours, and the bytes around it stay as they were.
TEST(PeerBox, FrameSealedIntoABufferFillsExactlyItsRoom) {
    Keys keys;
    auto box = PeerBox::make(keys.desktop, keys.phonePublic);
    ASSERT_TRUE(box);
    const std::string plaintext = fixed(9, 1000);
    std::string buffer(4 + PeerBox::overheadBytes + plaintext.size() + 4, '#');
    box->sealInto(buffer.data() + 4, plaintext);
    EXPECT_EQ(buffer.substr(0, 4), "####");
    EXPECT_EQ(buffer.substr(buffer.size() - 4), "####");
    const std::string frame = buffer.substr(4, PeerBox::overheadBytes + plaintext.size());
    EXPECT_EQ(box->open(frame), plaintext);
    EXPECT_TRUE(box->sealedHere(frame));
    std::string again(frame.size(), '\0');
    box->sealInto(again.data(), plaintext);
    EXPECT_NE(again.substr(0, 24), frame.substr(0, 24)) << "fresh nonces";
}

// Forgery: no single flipped bit anywhere in the frame gets through.
TEST(PeerBox, EveryFlippedBitIsRefused) {
    Keys keys;
    auto box = PeerBox::make(keys.desktop, keys.phonePublic);
    const std::string frame = box->seal("abc");
    for (std::size_t bit = 0; bit < frame.size() * 8; ++bit) {
        std::string forged = frame;
        forged[bit / 8] = char(forged[bit / 8] ^ (1 << (bit % 8)));
        EXPECT_FALSE(box->open(forged)) << "bit " << bit;
    }
    EXPECT_FALSE(box->open(frame.substr(0, 39)));
    EXPECT_EQ(box->open(box->seal("")), "");
}

// Reflection: both directions share one box key, so a frame of ours sent back would open. The
// box knows its own frames by their nonce alone, and nobody else's frames pass for its own.
TEST(PeerBox, KnowsTheFramesItSealedAndNoOthers) {
    Keys keys;
    auto box = PeerBox::make(keys.desktop, keys.phonePublic);
    ASSERT_TRUE(box);
    const std::string desktopPublic = PeerBox::publicKey(keys.desktop);
    auto phoneFrame = [&] {
        const std::string nonce = platform::randomBytes(24);
        std::string sealed(16 + 3, '\0');
        const int made =
            crypto_box_easy(reinterpret_cast<unsigned char*>(sealed.data()),
                            reinterpret_cast<const unsigned char*>("abc"), 3,
                            reinterpret_cast<const unsigned char*>(nonce.data()),
                            reinterpret_cast<const unsigned char*>(desktopPublic.data()),
                            reinterpret_cast<const unsigned char*>(keys.phoneSecret.data()));
        EXPECT_EQ(made, 0);
        return nonce + sealed;
    };
    const std::string ours = box->seal("abc");
    std::string markFlipped = ours;
    markFlipped[20] = char(markFlipped[20] ^ 0x01);
    std::string randomFlipped = ours;
    randomFlipped[3] = char(randomFlipped[3] ^ 0x80);
    // Every frame that opens here is a threat unless it is told apart.
    const struct {
        const char* name;
        std::string frame;
        bool ours;
        bool opens;
    } cases[] = {
        {"sealed here", ours, true, true},
        {"sealed here, empty plaintext", box->seal(""), true, true},
        {"sealed here, nonce only", ours.substr(0, 24), true, false},
        {"a phone's frame", phoneFrame(), false, true},
        {"another phone's frame", phoneFrame(), false, true},
        {"a given nonce", box->seal("abc", fixed(200, 24)), false, true},
        {"mark changed", markFlipped, false, false},
        {"random part changed", randomFlipped, false, false},
        {"shorter than a nonce", ours.substr(0, 23), false, false},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(box->sealedHere(test.frame), test.ours) << test.name;
        EXPECT_EQ(box->open(test.frame).has_value(), test.opens) << test.name;
    }
    EXPECT_NE(box->seal("x").substr(0, 24), box->seal("x").substr(0, 24)) << "fresh nonces";
}

// Small-subgroup keys would make the shared secret known to anyone.
TEST(PeerBox, LowOrderAndMisSizedKeysAreRefused) {
    Keys keys;
    EXPECT_FALSE(PeerBox::make(keys.desktop, std::string(32, '\0')));
    std::string one(32, '\0');
    one[0] = 1;
    EXPECT_FALSE(PeerBox::make(keys.desktop, one));
    EXPECT_FALSE(PeerBox::make(keys.desktop, keys.phonePublic.substr(0, 31)));
    EXPECT_FALSE(PeerBox::make(keys.desktop, keys.phonePublic + "x"));
}

} // namespace
