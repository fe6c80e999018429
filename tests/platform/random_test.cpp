/*
 * Tests random output by its form and spread, since the values themselves cannot be predicted.
 * Lengths, counts of one bits, alphabets and repeats take the place of exact answers. The
 * Base64url test decodes its text again, so it leans on the decoder as well as on the generator.
 */
#include "platform/base64.h"
#include "platform/random.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

using namespace platform;

TEST(Random, BytesHaveTheAskedLengthAndDiffer) {
    EXPECT_TRUE(randomBytes(0).empty());
    EXPECT_EQ(randomBytes(1).size(), 1u);
    const std::string a = randomBytes(32);
    const std::string b = randomBytes(32);
    ASSERT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);

    // Every bit position takes both values across a modest sample; a stuck bit would not.
    std::array<int, 8> ones{};
    const std::string sample = randomBytes(4096);
    for (const char c : sample) {
        for (int bit = 0; bit < 8; ++bit)
            ones[bit] += (static_cast<unsigned char>(c) >> bit) & 1;
    }
    // Of 4096 fair bits about 2048 are ones, with a standard deviation of 32. Both bounds lie more
    // than ten deviations away, so chance practically cannot fail them.
    for (int bit = 0; bit < 8; ++bit) {
        EXPECT_GT(ones[bit], 1700) << bit;
        EXPECT_LT(ones[bit], 2400) << bit;
    }
}

TEST(Random, Base64UrlIsUnpaddedAndDecodes) {
    for (std::size_t count : {0u, 1u, 2u, 3u, 16u, 32u}) {
        const std::string text = randomBase64Url(count);
        EXPECT_EQ(text.find_first_of("=+/"), std::string::npos) << text;
        EXPECT_EQ(base64UrlDecode(text).size(), count) << text;
    }
}

TEST(Random, UuidV4Form) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string uuid = uuidV4();
        ASSERT_EQ(uuid.size(), 36u);
        for (std::size_t at = 0; at < uuid.size(); ++at) {
            if (at == 8 || at == 13 || at == 18 || at == 23)
                ASSERT_EQ(uuid[at], '-') << uuid;
            else
                ASSERT_NE(std::string("0123456789abcdef").find(uuid[at]), std::string::npos)
                    << uuid;
        }
        // Offset 14 opens the third group and holds the version. Offset 19 opens the fourth, where
        // the variant's top bits 10 leave only 8 to b.
        ASSERT_EQ(uuid[14], '4') << uuid;
        ASSERT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 1000u);
}
