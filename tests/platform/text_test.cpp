/*
 * Pins how UTF-8 text is checked, repaired, measured, ordered and cut. Tables of chosen texts fix
 * exact answers, and texts joined from random pieces then require the functions to agree with one
 * another and with QString. One rule ties them together: a malformed part counts as the
 * replacement character it decodes to, so lengths, conversions and cuts have to see the same
 * parts.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace platform;

namespace {

const std::string kFffd = "\xef\xbf\xbd";

// Valid characters of every length and malformed pieces, to build random mixed text from.
const std::vector<std::string> kPieces = {"a",
                                          "Z",
                                          "\x7f",
                                          "é",
                                          "€",
                                          "ファ",
                                          "😀",
                                          "\xf4\x8f\xbf\xbf",
                                          "\x80",
                                          "\xff",
                                          "\xc0\xaf",
                                          "\xe2\x82",
                                          "\xed\xa0\x80",
                                          "\xf0\x9f\x98",
                                          "\xf4\x90\x80\x80",
                                          "\xe0\x80\x80",
                                          "\xf5"};

// Pieces are joined without regard to what they form together, so neighbours may complete each
// other: "\xf0\x9f\x98" followed by "\x80" is a valid 😀. A text's length in units therefore cannot
// be summed from its pieces.
std::string randomText(std::mt19937& random, std::size_t pieces) {
    std::string text;
    std::uniform_int_distribution<std::size_t> pick(0, kPieces.size() - 1);
    for (std::size_t i = 0; i < pieces; ++i)
        text += kPieces[pick(random)];
    return text;
}

} // namespace

TEST(Utf8, Validity) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The text with the NUL is given its length, 3 + 1 + 6 = 10, because a plain literal would end
    // at the NUL and leave only "nul" to test.
    const std::vector<Case> cases = {
        {"", true},
        {"plain ascii", true},
        {std::string("nul\0inside", 10), true},
        {"é€😀", true},
        {"\xed\x9f\xbf", true},     // U+D7FF, just below the surrogates
        {"\xee\x80\x80", true},     // U+E000, just above them
        {"\xf4\x8f\xbf\xbf", true}, // U+10FFFF
        {"\xc0\x80", false},        // overlong NUL
        {"\xc1\xbf", false},
        {"\xe0\x9f\xbf", false},
        {"\xf0\x8f\xbf\xbf", false},
        {"\xed\xa0\x80", false}, // U+D800
        {"\xed\xbf\xbf", false}, // U+DFFF
        {"\xf4\x90\x80\x80", false},
        {"\xf5\x80\x80\x80", false},
        {"\xff", false},
        {"\x80", false},
        {"\xe2\x82", false},
        {"a\xf0\x9f\x98", false},
        {"\xe2\x82\xac\x80", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8, TheFirstInvalidByteIsFoundWhereItsSequenceBegins) {
    // Offsets count bytes, not characters: "é" takes two, so the surrogate after it begins at 2.
    // In the last case "ok" and a complete "€" take 2 + 3 bytes, and the stray continuation byte
    // stands at 5.
    const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
        {"é€😀", std::nullopt}, {"\xff", 0},      {"ab\xc0\x80", 2},
        {"é\xed\xa0\x80", 2},  {"€\xe2\x82", 3}, {"ok\xe2\x82\xac\x80", 5},
    };
    for (const auto& [text, offset] : cases)
        EXPECT_EQ(platform::firstInvalidUtf8(text), offset) << testing::PrintToString(text);
}

// ASCII runs are skipped several bytes at a time: a sequence at any offset from such a run's
// start, before, across or after a boundary of the bytes skipped at once, is still seen.
TEST(Utf8, TheFirstInvalidByteIsFoundAfterAsciiRunsOfAnyLength) {
    const std::vector<std::string> invalid = {"\xff",         "\x80",     "\xc0\x80",
                                              "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80"};
    for (std::size_t run = 0; run < 40; ++run) {
        for (std::size_t after : {0, 1, 7, 15, 16, 33}) {
            const std::string before(run, 'a');
            const std::string tail(after, 'z');
            // The tail's "z" cannot continue a sequence, so a cut one stays cut whatever the
            // tail's length, and the answer is its lead byte at `run`, not the byte where it broke
            // off.
            for (const std::string& bad : invalid)
                EXPECT_EQ(platform::firstInvalidUtf8(before + bad + tail), run)
                    << testing::PrintToString(before + bad + tail);
            EXPECT_EQ(platform::firstInvalidUtf8(before + "é€😀" + tail), std::nullopt);
            // The "é" adds two bytes: with a run of 3 and a tail of 7 the bad byte stands at 3 + 2
            // + 7 = 12. A scan must pick up correctly again after a valid character between two
            // ASCII runs.
            EXPECT_EQ(platform::firstInvalidUtf8(before + "é" + tail + "\xff"), run + 2 + after);
        }
    }
}

TEST(Utf8, LossyDecodingReplacesEachMaximalMalformedPart) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // A part is as many bytes as could still begin a valid sequence. E2 82 could, so it becomes
    // one replacement. After ED only 80 to 9F may follow, so in ED A0 80 the lead stands alone and
    // the two bytes after it are strays: three replacements.
    const std::vector<Case> cases = {
        {"é€😀", "é€😀"},
        {"a\xffz", "a" + kFffd + "z"},
        {"\xe2\x82z", kFffd + "z"}, // a cut sequence is one part
        {"\xf0\x9f\x98", kFffd},    // so is a cut four-byte one
        {"\xf0\x9f\x98\xf0\x9f\x98\x80", kFffd + "😀"},
        {"\xe0\x80\x80", kFffd + kFffd + kFffd}, // overlong: the lead cannot start it
        {"\xed\xa0\x80", kFffd + kFffd + kFffd}, // surrogate
        {"\xf4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        {"\xc0\xaf", kFffd + kFffd},
        {"\x80\x80", kFffd + kFffd},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeUtf8Lossy(c.text), c.expected) << testing::PrintToString(c.text);
        // Qt gets the expected text, which is already valid, so the comparison does not depend on
        // how Qt itself would divide malformed bytes.
        EXPECT_EQ(toQString(c.text), QString::fromUtf8(c.expected.data(), c.expected.size()));
    }
}

TEST(Utf8, CountsAgreeWithQString) {
    std::mt19937 random(7);
    // Piece counts run from 0 to 39, fifty texts of each, the empty text included. The generator's
    // fixed seed lets a failure be repeated with the same standard library.
    for (int i = 0; i < 2000; ++i) {
        const std::string text = randomText(random, i % 40);
        const std::string clean = decodeUtf8Lossy(text);
        ASSERT_TRUE(isValidUtf8(clean));
        // Repairing must change nothing the second time, or text would alter each time it passed
        // through.
        ASSERT_EQ(decodeUtf8Lossy(clean), clean);
        ASSERT_EQ(utf16Length(text), static_cast<std::size_t>(toQString(text).size()));
        ASSERT_EQ(toUtf8(toQString(text)), clean);
    }
}

// Byte order and UTF-16 order part where one text holds a character beyond U+FFFF and the other
// one at or above U+E000 in the same place.
TEST(Utf8, OrdersAsQStringCompares) {
    const std::vector<std::string> pieces = {"a",
                                             "b",
                                             "é",
                                             "\xed\x9f\xbf" /* U+D7FF */,
                                             "\xee\x80\x80" /* U+E000 */,
                                             "€",
                                             "ﬀ",
                                             "\xef\xbf\xbf",
                                             "😀",
                                             "😁",
                                             "\xf0\x90\x80\x80" /* U+10000 */,
                                             "\xf4\x8f\xbf\xbf"};
    // The empty text, 12 single characters and 144 pairs make 157 texts, compared in both
    // directions and with themselves. That covers prefixes and equal texts, where neither side may
    // be less.
    std::vector<std::string> texts = {""};
    for (const std::string& first : pieces) {
        texts.push_back(first);
        for (const std::string& second : pieces)
            texts.push_back(first + second);
    }
    // For example U+E000 precedes 😀 in bytes, EE before F0, but follows it in UTF-16, where 😀
    // begins with the unit D83D. A plain byte comparison would fail here.
    for (const std::string& a : texts) {
        for (const std::string& b : texts)
            ASSERT_EQ(lessAsUtf16(a, b), toQString(a) < toQString(b))
                << testing::PrintToString(a) << " " << testing::PrintToString(b);
    }
}

TEST(Utf16Cut, KeepsSurrogatePairsAndSequencesWhole) {
    struct Case {
        std::string text;
        std::size_t maxUnits;
        std::string expected;
    };
    // "a😀b" has 1 + 2 + 1 units. A limit of 2 would end between the surrogates, so the cut falls
    // back to "a", and only a limit of 3 admits the emoji.
    const std::vector<Case> cases = {
        {"a😀b", 0, ""},
        {"a😀b", 1, "a"},
        {"a😀b", 2, "a"},
        {"a😀b", 3, "a😀"},
        {"a😀b", 4, "a😀b"},
        {"a😀b", 100, "a😀b"},
        {"😀", 1, ""},
        {"éé", 1, "é"},
        {"€x", 1, "€"},
        {"\xe2\x82x", 1, "\xe2\x82"}, // a malformed part counts as one unit and stays whole
        {"", 5, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cutToUtf16Units(c.text, c.maxUnits), c.expected)
            << testing::PrintToString(c.text) << " to " << c.maxUnits;
    }
    EXPECT_EQ(utf16Length("a😀b"), 4u);
    EXPECT_EQ(utf16Length("é€"), 2u);
}

TEST(Utf16Cut, IsTheLongestPrefixWithinTheLimit) {
    std::mt19937 random(11);
    for (int i = 0; i < 2000; ++i) {
        const std::string text = randomText(random, 30);
        // Limits from 0 to 49 range from cutting everything away to limits that can exceed the
        // whole text.
        const std::size_t limit = static_cast<std::size_t>(i % 50);
        const std::string cut = cutToUtf16Units(text, limit);
        ASSERT_EQ(text.compare(0, cut.size(), cut), 0);
        ASSERT_LE(utf16Length(cut), limit);
        // Cutting never creates a new malformed part: the cut decodes to a prefix of the whole.
        ASSERT_EQ(decodeUtf8Lossy(text).rfind(decodeUtf8Lossy(cut), 0), 0u);
        // Two more units are asked for because the next character may be a pair. Cutting "a😀b" to
        // 2 leaves "a" with 1 unit; the prefix of 3 units takes in the emoji and exceeds the
        // limit.
        if (cut.size() < text.size()) {
            // One more character would not fit.
            const std::size_t more = utf16PrefixBytes(text, utf16Length(cut) + 2);
            ASSERT_GT(utf16Length(text.substr(0, more)), limit);
        }
    }
}

TEST(Utf8Cut, NeverSplitsASequence) {
    struct Case {
        std::string text;
        std::size_t maxBytes;
        std::string expected;
    };
    // The limit counts bytes here: "aé" has three, so 2 would split the "é" and only "a" remains.
    // A stray byte such as \xff is kept as it is; cutting does not repair.
    const std::vector<Case> cases = {
        {"aé", 1, "a"}, {"aé", 2, "a"}, {"aé", 3, "aé"},  {"€", 2, ""},           {"😀a", 3, ""},
        {"😀a", 4, "😀"}, {"abc", 0, ""}, {"abc", 2, "ab"}, {"a\xffz", 2, "a\xff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cutToUtf8Bytes(c.text, c.maxBytes), c.expected)
            << testing::PrintToString(c.text) << " to " << c.maxBytes;
    }
    // The text is 300 bytes of three-byte characters. 252 ends exactly after the 84th; 254 would
    // end two bytes into the 85th, so the cut steps back to 252.
    std::string threeByte;
    for (int i = 0; i < 100; ++i)
        threeByte += "ア";
    EXPECT_EQ(cutToUtf8Bytes(threeByte, 252), threeByte.substr(0, 252));
    EXPECT_EQ(cutToUtf8Bytes(threeByte, 254), threeByte.substr(0, 252));
}

TEST(Utf8, QStringConversions) {
    EXPECT_EQ(toQString("é😀"), QString::fromUtf8("é😀"));
    EXPECT_EQ(toUtf8(QString::fromUtf8("é😀")), "é😀");
    // The two halves would form 😀 side by side, but the "a" parts them, so each is a lone
    // surrogate and becomes its own replacement character.
    QString lone;
    lone.append(QChar(0xD83D));
    lone.append(u'a');
    lone.append(QChar(0xDE00));
    EXPECT_EQ(toUtf8(lone), kFffd + "a" + kFffd);
}
