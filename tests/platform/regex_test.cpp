#include "platform/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace platform;

TEST(Regex, InvalidPatternsThrowAtConstruction) {
    for (const char* pattern : {"(", "[a-", "a{2,1}", "*a", "(?<n>a)(?<n>b)", "\\x{110000}"})
        EXPECT_THROW(Regex{pattern}, std::invalid_argument) << pattern;
    EXPECT_NO_THROW(Regex{""});
}

TEST(Regex, SearchAndFullMatch) {
    const Regex drive("^[A-Za-z]:[\\\\/]");
    EXPECT_TRUE(drive.search("C:\\x"));
    EXPECT_TRUE(drive.search("c:/x"));
    EXPECT_FALSE(drive.search("\\\\server\\share"));
    EXPECT_FALSE(drive.search("xC:\\"));

    const Regex digits("[0-9]+");
    EXPECT_TRUE(digits.search("ab12cd"));
    EXPECT_FALSE(digits.fullMatch("ab12cd"));
    EXPECT_TRUE(digits.fullMatch("12"));
    // A whole match is the whole text even where the first alternative would stop short.
    EXPECT_TRUE(Regex("a|ab").fullMatch("ab"));
    EXPECT_TRUE(Regex("").search(""));
}

TEST(Regex, DollarMatchesOnlyAtTheVeryEnd) {
    // A validation pattern must not let a trailing line break through.
    const Regex id("^[a-z0-9-]+$");
    EXPECT_TRUE(id.search("thread-1"));
    EXPECT_FALSE(id.search("thread-1\n"));
    EXPECT_FALSE(id.fullMatch("thread-1\n"));
    // "$" inside a class or escaped stays a dollar sign.
    EXPECT_TRUE(Regex("^[$]\\$[[:alpha:]$]$").search("$$$"));
    EXPECT_TRUE(Regex("^[]$]+$").search("]$]"));
}

TEST(Regex, EcmaScriptCodePointEscapes) {
    const Regex control("[\\u0000-\\u001F\\u007F-\\u009F]");
    EXPECT_TRUE(control.search(std::string("a\x01", 2)));
    EXPECT_TRUE(control.search("a\xc2\x85"));
    EXPECT_FALSE(control.search("plain é"));
    EXPECT_TRUE(Regex("\\u{1F600}").search("x😀"));
    EXPECT_TRUE(Regex("caf\\u00e9").fullMatch("café"));
}

TEST(Regex, CaseInsensitiveAndUnicodeOptions) {
    EXPECT_FALSE(Regex("straße").search("STRASSE"));
    EXPECT_TRUE(Regex("ÄRGER", {.caseInsensitive = true}).search("kein ärger"));
    EXPECT_FALSE(Regex("ÄRGER").search("kein ärger"));

    // Property classes work without the option ...
    const Regex letters("^\\p{L}+$");
    EXPECT_TRUE(letters.search("Größe"));
    EXPECT_TRUE(letters.search("ファイル"));
    EXPECT_FALSE(letters.search("a1"));
    EXPECT_TRUE(Regex("^\\p{N}+$").search("١٢٣"));
    // ... while \w and \d stay ASCII as in ECMAScript unless it is asked for.
    EXPECT_FALSE(Regex("^\\w+$").search("Größe"));
    EXPECT_TRUE(Regex("^\\w+$", {.unicodeProperties = true}).search("Größe"));
    EXPECT_FALSE(Regex("^\\d+$").search("١٢٣"));
    EXPECT_TRUE(Regex("^\\d+$", {.unicodeProperties = true}).search("١٢٣"));
}

TEST(Regex, CapturesOfTheFirstMatch) {
    const Regex pair("(?<key>[a-z]+)=(\\d+)?(;)?");
    const auto match = pair.firstMatch("é: size=;count=3;");
    ASSERT_TRUE(match.has_value());
    ASSERT_EQ(match->groups.size(), 4u);
    EXPECT_EQ(match->groups[0], "size=;");
    EXPECT_EQ(match->groups[1], "size");
    EXPECT_EQ(match->groups[2], std::nullopt); // took no part
    EXPECT_EQ(match->groups[3], ";");
    EXPECT_EQ(match->position, 4u); // bytes: "é" is two
    EXPECT_EQ(match->length, 6u);
    EXPECT_EQ(pair.captureCount(), 3);
    EXPECT_EQ(pair.groupIndex("key"), 1);
    EXPECT_EQ(pair.groupIndex("missing"), -1);
    EXPECT_FALSE(pair.firstMatch("no pairs").has_value());

    // A group after the last one that matched is still reported, as empty.
    const auto shorter = Regex("(a)|(b)").firstMatch("a");
    ASSERT_TRUE(shorter.has_value());
    ASSERT_EQ(shorter->groups.size(), 3u);
    EXPECT_EQ(shorter->groups[1], "a");
    EXPECT_EQ(shorter->groups[2], std::nullopt);
}

TEST(Regex, ReplaceAllWithCallback) {
    const Regex number("\\d+");
    const std::string text = "a1 ファ22 😀333";
    std::vector<std::size_t> positions;
    const std::string result = number.replaceAll(text, [&](const RegexMatch& m) {
        // Offsets count bytes of the UTF-8 input, multi-byte characters included.
        EXPECT_EQ(text.substr(m.position, m.length), *m.groups[0]);
        positions.push_back(m.position);
        return "<" + std::to_string(m.groups[0]->size()) + ">";
    });
    EXPECT_EQ(result, "a<1> ファ<2> 😀<3>");
    EXPECT_EQ(positions, (std::vector<std::size_t>{1, 9, 16}));

    EXPECT_EQ(number.replaceAll("none", [](const RegexMatch&) { return std::string("x"); }),
              "none");
    // Empty matches step over whole characters, never between the halves of a surrogate pair.
    EXPECT_EQ(Regex("").replaceAll("a😀", [](const RegexMatch&) { return std::string("-"); }),
              "-a-😀-");
    // Replacement text is taken literally.
    EXPECT_EQ(Regex("b").replaceAll("abc", [](const RegexMatch&) { return std::string("$0\\1"); }),
              "a$0\\1c");
}

TEST(Regex, MalformedInputReadsAsReplacementCharacter) {
    EXPECT_TRUE(Regex("^a\\x{FFFD}b$")
                    .search("a\xff"
                            "b"));
    EXPECT_EQ(Regex("b").replaceAll("a\xff"
                                    "b",
                                    [](const RegexMatch&) { return std::string("c"); }),
              "a\xef\xbf\xbd"
              "c");
}

TEST(Regex, RunawayBacktrackingEndsAsNoMatch) {
    const Regex nested("^(a+)+$");
    EXPECT_FALSE(nested.search(std::string(40, 'a') + "!"));
}
