/*
 * The digests are checked against known values, first in one call and then, for SHA-256, fed piece
 * by piece. The raw digest, its hex form and the incremental hasher must all agree.
 */
#include "platform/hashes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace platform;

TEST(Hashes, KnownAnswers) {
    struct Case {
        std::string input;
        const char* sha256;
        const char* sha1;
        const char* md5;
    };
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "da39a3ee5e6b4b0d3255bfef95601890afd80709", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "a9993e364706816aba3e25717850c26c9cd0d89d", "900150983cd24fb0d6963f7d28e17f72"},
        // Embedded NUL and high bytes are hashed, not cut.
        {std::string("\0\xff", 2),
         "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8",
         "aa3e5dcdd77b153f2e59bd0d8794fde33cb4e486", "d07d34efac6328007ad67c7e0a985e00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256Hex(c.input), c.sha256);
        EXPECT_EQ(sha1Hex(c.input), c.sha1);
        EXPECT_EQ(md5Hex(c.input), c.md5);
        EXPECT_EQ(toHex(sha256(c.input)), c.sha256);
        // These are raw bytes, half as many as the hex digits: 32 bytes make 64 digits.
        EXPECT_EQ(sha256(c.input).size(), 32u);
        EXPECT_EQ(sha1(c.input).size(), 20u);
        EXPECT_EQ(md5(c.input).size(), 16u);
    }
}

TEST(Hashes, HexIsLowerCaseTwoDigitsPerByte) {
    // The length is given because the text starts with a NUL, which would otherwise end it at
    // once. Byte 0x0f must become "0f", with its leading zero.
    EXPECT_EQ(toHex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
    EXPECT_EQ(toHex(""), "");
}

TEST(Hashes, IncrementalSha256MatchesOneShot) {
    // The million-"a" vector of FIPS 180-2, fed in uneven pieces.
    const std::string million(1'000'000, 'a');
    const char* expected = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
    EXPECT_EQ(sha256Hex(million), expected);
    Sha256 hash;
    std::size_t at = 0;
    // Sizes run 1, 4, 13, 40 and so on, switching between odd and even, so addData and add take
    // turns on one hash.
    for (std::size_t piece = 1; at < million.size(); piece = piece * 3 + 1) {
        // The first twelve pieces cover 398,574 bytes; the next would be 797,161 and is cut to the
        // 601,426 left.
        const std::size_t size = std::min(piece, million.size() - at);
        if (piece % 2 == 0)
            hash.add(std::string_view(million).substr(at, size));
        else
            hash.addData(QByteArrayView(million.data() + at, static_cast<qsizetype>(size)));
        at += size;
    }
    EXPECT_EQ(hash.finishHex(), expected);
    // Finishing starts over.
    hash.add("abc");
    EXPECT_EQ(hash.finishHex(), sha256Hex("abc"));
    // Nothing was added since the last finish, so this is the digest of empty input.
    EXPECT_EQ(hash.finish(), sha256(""));
}
