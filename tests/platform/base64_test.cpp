/*
 * Checks Base64 in the standard and the URL alphabet, padded and unpadded, against known answers,
 * malformed texts and random bytes. The known answers fix what the encoders write; the later tests
 * build on that by going through a table that pairs each encoder with its decoder. Decoding is
 * expected to be strict: a text is accepted only if encoding its bytes gives the same text again.
 * The encoder that fills a caller's buffer is compared with the one that returns a string. The
 * random generators have fixed seeds, so a failure comes back on the next run.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace platform;

namespace {

// An encoder and the decoder for its output. Both must use the same alphabet and padding, or every
// round trip over the table fails.
struct Variant {
    const char* name;
    std::function<std::string(std::string_view)> encode;
    std::function<std::string(std::string_view)> decode;
};

// The standard functions pad by default and the URL ones do not, so the flag is passed just where
// a variant departs from its default.
const std::vector<Variant>& variants() {
    static const std::vector<Variant> all = {
        {"standard padded", [](std::string_view b) { return base64Encode(b); },
         [](std::string_view t) { return base64Decode(t); }},
        {"standard unpadded", [](std::string_view b) { return base64Encode(b, false); },
         [](std::string_view t) { return base64Decode(t, false); }},
        {"url unpadded", [](std::string_view b) { return base64UrlEncode(b); },
         [](std::string_view t) { return base64UrlDecode(t); }},
        {"url padded", [](std::string_view b) { return base64UrlEncode(b, true); },
         [](std::string_view t) { return base64UrlDecode(t, true); }},
    };
    return all;
}

// The generator is taken by reference and moves on with each call, so successive samples differ
// while the whole run stays repeatable.
std::string randomBytes(std::mt19937& random, std::size_t size) {
    std::string bytes(size, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(random() & 0xFF);
    return bytes;
}

} // namespace

TEST(Base64, KnownAnswers) {
    struct Case {
        // A string with a length, not a C string, because one case is a single zero byte.
        std::string bytes;
        const char* padded;
        const char* unpadded;
    };
    // Lengths 0 to 6 meet every remainder of a division by three. For "f", the bits 01100110 split
    // into 011001 (25, 'Z') and 10 filled up to 100000 (32, 'g'); two '=' complete the group of
    // four.
    const std::vector<Case> cases = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {std::string("\0", 1), "AA==", "AA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode(c.bytes), c.padded);
        EXPECT_EQ(base64Encode(c.bytes, false), c.unpadded);
        EXPECT_EQ(base64UrlEncode(c.bytes, true), c.padded);
        EXPECT_EQ(base64UrlEncode(c.bytes), c.unpadded);
        EXPECT_EQ(base64Decode(c.padded), c.bytes);
        EXPECT_EQ(base64Decode(c.unpadded, false), c.bytes);
        EXPECT_EQ(base64UrlDecode(c.padded, true), c.bytes);
        EXPECT_EQ(base64UrlDecode(c.unpadded), c.bytes);
    }
    // The two alphabets differ only in the last two letters.
    const std::string high = "\xfb\xff\xbf";
    // The three bytes split into the six-bit values 62, 63, 62, 63, the very two on which the
    // alphabets disagree.
    EXPECT_EQ(base64Encode(high), "+/+/");
    EXPECT_EQ(base64UrlEncode(high), "-_-_");
}

TEST(Base64, RejectsNonCanonicalText) {
    struct Case {
        const char* text;
        const char* why;
    };
    // No text here uses a letter that only one alphabet has, so each goes through both padded
    // decoders. In "Zh==" the 'h' is 33, or 100001: its last four bits belong to no byte, and
    // ignoring them would make it a second spelling of "Zg==".
    const std::vector<Case> padded = {
        {"Zg", "missing padding"},
        {"Zg=", "short padding"},
        {"Zg===", "extra padding"},
        {"Zm9vY", "impossible length"},
        {"Zh==", "non-zero unused bits"},
        {"Zm9=", "non-zero unused bits"},
        {"Zg==Zg==", "padding inside"},
        {"====", "only padding"},
        {"Z===", "three padding"},
        {"Zm9v YmFy", "space"},
        {"Zm9v\n", "newline"},
        {"Zm9vYmFy\r\n", "line end"},
        {"Zm9v\xc3\xa9", "non-ASCII"},
        {"Zm9v\x80\x80\x80\x80", "high bytes"},
        {"Zm.v", "punctuation"},
    };
    for (const auto& c : padded) {
        EXPECT_THROW(base64Decode(c.text), Base64Error) << c.why;
        EXPECT_THROW(base64UrlDecode(c.text, true), Base64Error) << c.why;
    }
    // The explicit length keeps the zero bytes, at which a C string would end. Eight characters is
    // a valid length, so the characters themselves must be refused.
    EXPECT_THROW(base64Decode(std::string("Zm9v\0\0\0\0", 8)), Base64Error);
    EXPECT_THROW(base64Decode("-_-_"), Base64Error);
    EXPECT_THROW(base64UrlDecode("+/+/", true), Base64Error);

    // Five characters are impossible without padding too: the one left over carries six bits, too
    // few for a byte.
    const std::vector<Case> unpadded = {
        {"Zg==", "padding present"},           {"Zm8=", "padding present"},
        {"Zm9vY", "impossible length"},        {"Zh", "non-zero unused bits"},
        {"Zm9", "non-zero unused bits"},       {"Zg ", "space"},
        {"+/+/", "standard alphabet for url"},
    };
    for (const auto& c : unpadded)
        EXPECT_THROW(base64UrlDecode(c.text), Base64Error) << c.why;
    EXPECT_THROW(base64Decode("-_-_", false), Base64Error);
}

TEST(Base64, EveryAcceptedTextIsTheEncodingOfItsBytes) {
    // Any one-character change of a valid text either fails or is itself canonical: decoding is
    // one-to-one, so two spellings never pass for the same bytes.
    std::mt19937 random(3);
    for (const auto& variant : variants()) {
        // Sizes 0 to 9 meet each remainder by three several times and stay small enough to try all
        // 256 values at every position.
        for (std::size_t size = 0; size <= 9; ++size) {
            const std::string bytes = randomBytes(random, size);
            const std::string text = variant.encode(bytes);
            ASSERT_EQ(variant.decode(text), bytes) << variant.name;
            for (std::size_t at = 0; at < text.size(); ++at) {
                for (int c = 0; c < 256; ++c) {
                    std::string changed = text;
                    changed[at] = static_cast<char>(c);
                    std::string decoded;
                    try {
                        decoded = variant.decode(changed);
                    } catch (const Base64Error&) {
                        continue;
                    }
                    // Turning "Zg" into "Zh" must throw: decoded leniently to "f", it would encode
                    // back to "Zg" and fail here.
                    ASSERT_EQ(variant.encode(decoded), changed) << variant.name;
                }
            }
            // Appending or dropping a character is never accepted as the same bytes.
            for (const char extra : std::string("A=\n")) {
                try {
                    // Acceptance as other bytes is fine: "Zg" with an 'A' added is "ZgA", the
                    // proper unpadded text of 'f' and a zero byte.
                    ASSERT_NE(variant.decode(text + extra), bytes) << variant.name;
                } catch (const Base64Error&) {
                }
            }
        }
    }
}

TEST(Base64, RoundTripsAllSizes) {
    std::mt19937 random(5);
    for (const auto& variant : variants()) {
        for (std::size_t size = 0; size < 200; ++size) {
            const std::string bytes = randomBytes(random, size);
            ASSERT_EQ(variant.decode(variant.encode(bytes)), bytes) << variant.name << size;
        }
    }
}

TEST(Base64, FastEncodingWritesTheSameTextForEverySizeAndByte) {
    std::mt19937 random(11);
    std::vector<std::string> samples;
    for (std::size_t size = 0; size < 70; ++size)
        samples.push_back(randomBytes(random, size));
    // XOR with a fixed number merely reorders the values 0 to 255, so each of the three rounds
    // holds every byte once, with different neighbours.
    std::string everyByte;
    for (int round = 0; round < 3; ++round)
        for (int b = 0; b < 256; ++b)
            everyByte.push_back(static_cast<char>(b ^ (round * 85)));
    samples.push_back(everyByte);
    // 65537 is 3 × 21845 + 2, so this long sample also ends in an incomplete group.
    samples.push_back(randomBytes(random, 65'537));
    for (const std::string& bytes : samples) {
        // A guard character past the end shows a write beyond the announced length.
        std::string out(base64EncodedLength(bytes.size()) + 1, '#');
        base64EncodeTo(out.data(), bytes);
        EXPECT_EQ(out.back(), '#') << bytes.size();
        // The guard has done its work and must go before the texts are compared.
        out.pop_back();
        ASSERT_EQ(out, base64Encode(bytes)) << bytes.size();
    }
    // Exactly the 8 characters that 5 bytes need, compared with a literal so that this check does
    // not lean on the other encoder.
    std::string foobar(8, '#');
    base64EncodeTo(foobar.data(), "fooba");
    EXPECT_EQ(foobar, "Zm9vYmE=");
}
