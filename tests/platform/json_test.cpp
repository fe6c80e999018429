/*
 * Checks JSON writing and reading from both ends: dumpJson against exact expected text, parseJson
 * against texts it must accept or refuse, and the two together by round trips. Number kinds run
 * through all of it: a double is written so that it reads back as a double, and integers keep
 * their full 64 bits. The later tests cover the helpers that fetch a member by key and kind,
 * replace one in place or turn one into text; they report a missing member or a wrong kind through
 * an empty result, not an exception.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace platform;

namespace {

std::string dumpDouble(double value) {
    return dumpJson(json::value(value));
}

// Gives arrays only, one inside the other, so the argument is exactly the depth the parser has to
// count.
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

} // namespace

TEST(JsonDump, DoublesPrintAsThePhoneRuntimeDoes) {
    struct Case {
        double value;
        const char* expected;
    };
    // The cases sit on both sides of two borders. From 1e-6 up to just below 1e21 the digits are
    // written out, and a whole number gets ".0"; outside that range an exponent is used and no
    // ".0" is added. Negative zero keeps its sign. 9007199254740993 has no double of its own, so
    // the literal is already ...992 before it is printed.
    const std::vector<Case> cases = {
        {1.0, "1.0"},
        {-1.5, "-1.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123.456, "123.456"},
        {1e20, "100000000000000000000.0"},
        {123456789012345680000.0, "123456789012345680000.0"},
        {9007199254740993.0, "9007199254740992.0"},
        {1e21, "1e+21"},
        {1.2345e21, "1.2345e+21"},
        {-1e21, "-1e+21"},
        {1e-6, "0.000001"},
        {1.25e-6, "0.00000125"},
        {0.000123, "0.000123"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {-1.5e-7, "-1.5e-7"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dumpDouble(c.value), c.expected) << c.expected;
}

TEST(JsonDump, DoublesReadBackExactly) {
    // A fixed seed gives the same values on every run, so a failure can be repeated.
    std::mt19937_64 random(20240611);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = random();
        double value;
        // Random bits rather than random numbers reach all exponents, subnormal values included.
        // memcpy moves them into the double without breaking the aliasing rules.
        std::memcpy(&value, &bits, sizeof value);
        // Some bit patterns are NaN or infinity, for which dumpJson throws.
        if (!std::isfinite(value))
            continue;
        const std::string text = dumpDouble(value);
        // strtod, not from_chars: libstdc++ reports subnormal values as out of range.
        char* end = nullptr;
        const double back = std::strtod(text.c_str(), &end);
        ASSERT_EQ(end, text.c_str() + text.size()) << text;
        // Needed beside the comparison of values, because -0.0 == 0.0 holds and would hide a lost
        // sign.
        ASSERT_EQ(std::signbit(back), std::signbit(value)) << text;
        ASSERT_EQ(back, value) << text;
        // A whole value such as 1.0 must not come back as an integer; the ".0" or the exponent in
        // the text prevents that.
        ASSERT_TRUE(parseJson(text).is_double()) << text;
    }
}

TEST(JsonDump, NonFiniteDoublesThrow) {
    const double values[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
    for (const double value : values) {
        EXPECT_THROW(dumpDouble(value), std::domain_error);
        // The value is also placed inside an array within an object, since the writer has to
        // refuse it at any depth and not only at the top.
        EXPECT_THROW(dumpJson(json::object{{"a", json::array{1, value}}}), std::domain_error);
    }
}

TEST(JsonDump, IntegersPrintExactly) {
    EXPECT_EQ(dumpJson(json::value(std::numeric_limits<std::int64_t>::min())),
              "-9223372036854775808");
    EXPECT_EQ(dumpJson(json::value(std::numeric_limits<std::int64_t>::max())),
              "9223372036854775807");
    // Above the range of int64 and far above 2^53, where a detour through double would round the
    // last digits.
    EXPECT_EQ(dumpJson(json::value(std::numeric_limits<std::uint64_t>::max())),
              "18446744073709551615");
    EXPECT_EQ(dumpJson(json::value(0)), "0");
}

TEST(JsonDump, StringsEscapeAsJsonEncode) {
    const std::string raw = std::string("q\" b\\ \b\f\n\r\t ") + '\0' + "\x01\x1f\x7f /é😀\u2028";
    EXPECT_EQ(dumpJson(json::value(raw)),
              "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0000\\u0001\\u001f\x7f /é😀\u2028\"");
    // Every control character takes the \u form unless it has a short escape.
    for (int c = 0; c < 0x20; ++c) {
        const std::string text = dumpJson(json::value(std::string(1, static_cast<char>(c))));
        EXPECT_EQ(parseJson(text).get_string(), std::string(1, static_cast<char>(c))) << c;
        if (std::string("\b\f\n\r\t").find(static_cast<char>(c)) == std::string::npos) {
            char expected[16];
            std::snprintf(expected, sizeof expected, "\"\\u%04x\"", c);
            EXPECT_EQ(text, expected);
        }
    }
}

// Long plain runs are passed over in words of eight bytes: a character to escape at any place
// of a word, next to bytes above 0x7F, is still escaped, and nothing else is.
TEST(JsonDump, EscapesAnywhereInLongTextAreKept) {
    // Holds the neighbours of the quote, "!" and "#", and bytes that are not valid UTF-8 by
    // themselves, which the writer copies as they are. Its 17 bytes shift by one place against
    // words of eight on each repeat, so the special character meets different neighbours.
    const std::string plain = "AbZ09+/=\x7f\x80\xff\xc3\xa9 ~!#";
    // The first five need an escape, the last four do not. 0x20 is the first value past the
    // control characters, and 0xA0 is the same value with the top bit set, which a test on whole
    // words could confuse with it.
    for (const char special : {'"', '\\', '\0', '\x1f', '\n', ' ', '!', '\x7f', '\xa0'}) {
        // Up to 40 bytes covers texts shorter than one word, whole words and every length of
        // remainder after them.
        for (std::size_t length = 1; length <= 40; ++length) {
            for (std::size_t at = 0; at < length; ++at) {
                std::string raw;
                for (std::size_t i = 0; i < length; ++i)
                    raw.push_back(plain[i % plain.size()]);
                raw[at] = special;
                const std::string text = dumpJson(json::value(raw));
                std::string expected = "\"";
                // Builds the expected text one byte at a time, as a plain reference for the faster
                // writer. The cast to unsigned char matters: where char is signed, bytes from 0x80
                // up are negative and would pass for control characters.
                for (const char c : raw) {
                    if (c == '"' || c == '\\')
                        expected += std::string("\\") + c;
                    else if (c == '\n')
                        expected += "\\n";
                    else if (static_cast<unsigned char>(c) < 0x20) {
                        char escaped[8];
                        std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                        expected += escaped;
                    } else
                        expected.push_back(c);
                }
                expected += '"';
                ASSERT_EQ(text, expected) << int(special) << ' ' << length << ' ' << at;
            }
        }
    }
}

// The room reserved before a message is written: never more than its text, and exact where
// nothing is escaped and no number is a double.
TEST(JsonDump, MinimumLengthNeverPassesTheText) {
    // The flag tells whether the length must be exact. Quotes, colons, commas and brackets count
    // too: {"list":[1,"x",[],{}]} gives 22. An escape or a double makes the text longer than the
    // minimum, so those cases must come out strictly smaller.
    const std::vector<std::pair<json::object, bool>> cases = {
        {json::object{}, true},
        {json::object{{"a", "text"}, {"b", true}, {"c", false}, {"d", nullptr}, {"e", 7}}, true},
        {json::object{{"size", 2'097'152},
                      {"negative", -120},
                      {"least", std::numeric_limits<std::int64_t>::min()},
                      {"most", std::numeric_limits<std::uint64_t>::max()},
                      {"zero", 0}},
         true},
        {json::object{{"list", json::array{1, "x", json::array{}, json::object{}}}}, true},
        {json::object{{"nested", json::object{{"k", json::object{{"deep", "v"}}}}}}, true},
        {json::object{{"escaped", "q\" \\ \n \x01"}, {"number", 12345}}, false},
        {json::object{{"double", 2.5}, {"big", 1e300}}, false},
    };
    for (const auto& [object, exact] : cases) {
        const std::string text = dumpJson(object);
        if (exact)
            EXPECT_EQ(jsonMinimumLength(object), text.size()) << text;
        else
            EXPECT_LT(jsonMinimumLength(object), text.size()) << text;
    }
}

TEST(JsonDump, CompactInInsertionOrder) {
    json::object object;
    // The keys go in out of alphabetical order, so a writer or container that sorts them would
    // fail. The round trip at the end shows that parsing keeps the order as well.
    object["z"] = 1;
    object["a"] = json::array{true, false, nullptr, "x", 2.5};
    object["m"] = json::object{{"k\n", json::object{}}, {"e", json::array{}}};
    const std::string expected = R"({"z":1,"a":[true,false,null,"x",2.5],"m":{"k\n":{},"e":[]}})";
    EXPECT_EQ(dumpJson(object), expected);
    EXPECT_EQ(dumpJson(parseJson(expected)), expected);
}

TEST(JsonDump, LargeStringsSurviveTheRoundTrip) {
    std::string big;
    // Goes through all 128 ASCII values, control characters included. Escaping turns every 128
    // bytes into 270, so the text is over 2.2 million bytes and must still pass the default size
    // limit.
    for (int i = 0; i < 1 << 20; ++i)
        big.push_back(static_cast<char>(i % 128));
    const std::string text = dumpJson(json::object{{"data", big}});
    EXPECT_EQ(parseJsonObject(text).at("data").get_string(), big);
}

TEST(JsonParse, SizeLimitIsCheckedBeforeParsing) {
    // Ten bytes and 64 levels. The size limit is inclusive, so eleven bytes are the first to be
    // refused.
    const JsonLimits limits{10, 64};
    EXPECT_NO_THROW(parseJson(R"(["123456"])", limits)); // 10 bytes
    EXPECT_THROW(parseJson(R"(["1234567"])", limits), JsonParseError);
    // Too long is refused even when the text is not JSON at all.
    EXPECT_THROW(parseJson(std::string(11, ' '), limits), JsonParseError);
}

TEST(JsonParse, DepthLimit) {
    // The default limit is 64 levels, with the outermost array counted as the first.
    EXPECT_NO_THROW(parseJson(nested(64)));
    EXPECT_THROW(parseJson(nested(65)), JsonParseError);
    EXPECT_NO_THROW(parseJson(nested(3), {1024, 3}));
    // Objects count like arrays: the empty one under c is the fourth level.
    EXPECT_THROW(parseJson(R"({"a":{"b":{"c":{}}}})", {1024, 3}), JsonParseError);
    // Far beyond any limit, the parser must fail cleanly rather than run out of stack.
    EXPECT_THROW(parseJson(nested(1'000'000)), JsonParseError);
}

TEST(JsonParse, RejectsWhatStrictJsonRejects) {
    // Trailing text, comments and loose number forms are refused, and so is a number too large for
    // a double: 1e400 must not turn into infinity, which dumpJson could not write back. Strings
    // must hold valid UTF-8 and no raw control characters.
    const std::vector<std::string> bad = {
        "",
        " ",
        "{} x",
        "{}{}",
        "[1,]",
        R"({"a":1,})",
        "[1] // note",
        "/* note */ [1]",
        "{'a':1}",
        "[01]",
        "[NaN]",
        "[Infinity]",
        "[1e400]",
        "[-1e400]",
        "\"\xc0\xaf\"",         // overlong
        "\"\xed\xa0\x80\"",     // encoded surrogate
        "\"\xf4\x90\x80\x80\"", // beyond U+10FFFF
        "\"\x80\"",             // lone continuation byte
        "\"\xe2\x82\"",         // cut sequence
        "\"a\tb\"",             // raw control character
        "\"\\x41\"",
    };
    for (const auto& text : bad)
        EXPECT_THROW(parseJson(text), JsonParseError) << text;
}

TEST(JsonParse, KeepsNumberKindsApart) {
    // The spelling decides the kind, not the value: 1.0 and 1e2 are doubles although they are
    // whole. An integer is int64 where it fits and uint64 above that.
    const json::object object = parseJsonObject(
        R"({"i":-9223372036854775808,"u":18446744073709551615,"d":1.0,"e":1e2,"big":1e308})");
    EXPECT_TRUE(object.at("i").is_int64());
    EXPECT_EQ(object.at("i").get_int64(), std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE(object.at("u").is_uint64());
    EXPECT_TRUE(object.at("d").is_double());
    EXPECT_TRUE(object.at("e").is_double());
    EXPECT_EQ(object.at("big").get_double(), 1e308);
}

TEST(JsonParse, ObjectAndReaders) {
    EXPECT_THROW(parseJsonObject("[1]"), JsonParseError);
    EXPECT_THROW(parseJsonObject("\"x\""), JsonParseError);
    // A repeated key keeps its last value, as the phone's and Codex's parsers do.
    EXPECT_EQ(parseJsonObject(R"({"a":1,"a":2})").at("a").get_int64(), 2);

    const json::object object =
        parseJsonObject(R"({"s":"text","o":{"x":1},"a":[1],"i":7,"f":7.0,"u":18446744073709551615,)"
                        R"("b":false,"n":null})");
    // The reader returns a pointer, null both for a missing key and for another kind, so it is
    // asserted before it is dereferenced.
    ASSERT_NE(jsonString(object, "s"), nullptr);
    EXPECT_EQ(*jsonString(object, "s"), "text");
    EXPECT_EQ(jsonString(object, "i"), nullptr);
    EXPECT_EQ(jsonString(object, "missing"), nullptr);
    ASSERT_NE(jsonObject(object, "o"), nullptr);
    EXPECT_EQ(jsonObject(object, "o")->at("x").get_int64(), 1);
    EXPECT_EQ(jsonObject(object, "a"), nullptr);
    ASSERT_NE(jsonArray(object, "a"), nullptr);
    EXPECT_EQ(jsonArray(object, "o"), nullptr);

    // jsonInteger takes only what is stored as an integer and fits int64: 7.0 is refused although
    // it is whole, and so is the largest uint64. jsonNumber is wider and turns the integer 7 into
    // 7.0, but does not take a bool.
    EXPECT_EQ(jsonInteger(object, "i"), 7);
    EXPECT_EQ(jsonInteger(object, "f"), std::nullopt);
    EXPECT_EQ(jsonInteger(object, "u"), std::nullopt);
    EXPECT_EQ(jsonInteger(object, "s"), std::nullopt);
    EXPECT_EQ(jsonInteger(object, "n"), std::nullopt);
    EXPECT_EQ(jsonNumber(object, "f"), 7.0);
    EXPECT_EQ(jsonNumber(object, "i"), 7.0);
    EXPECT_EQ(jsonNumber(object, "b"), std::nullopt);
    EXPECT_EQ(jsonBool(object, "b"), false);
    EXPECT_EQ(jsonBool(object, "i"), std::nullopt);
    EXPECT_EQ(jsonBool(object, "missing"), std::nullopt);
}

TEST(JsonSetMember, ReplacesInPlaceWithoutGrowingAndAppendsWhatIsMissing) {
    json::object record = platform::parseJsonObject(R"({"a":1,"status":"busy","z":[1]})");
    // Taken before the change, to show that replacing a present key keeps the table as well as the
    // position of the member. A missing key goes to the end.
    const std::size_t capacity = record.capacity();
    platform::setMember(record, "status", "idle");
    EXPECT_EQ(platform::dumpJson(record), R"({"a":1,"status":"idle","z":[1]})");
    EXPECT_EQ(record.capacity(), capacity) << "a present key must not reallocate the table";
    platform::setMember(record, "added", nullptr);
    EXPECT_EQ(platform::dumpJson(record), R"({"a":1,"status":"idle","z":[1],"added":null})");
}

TEST(JsonReaders, PresenceAndTextOfAMember) {
    const json::object object = parseJsonObject(
        R"({"text":"héllo","empty":"","null":null,"zero":0,"false":false,"list":[1,"a"],)"
        R"("object":{"b":1.5},"number":-2})");
    struct Case {
        const char* key;
        bool present;
        std::string text;
    };
    // Null and missing are treated alike: not present, with the text "null". Zero, false and the
    // empty string are present. A string gives its bare characters without quotes, and every other
    // kind its JSON text.
    const std::vector<Case> cases = {
        {"text", true, "héllo"},          {"empty", true, ""},
        {"null", false, "null"},          {"zero", true, "0"},
        {"false", true, "false"},         {"list", true, R"([1,"a"])"},
        {"object", true, R"({"b":1.5})"}, {"number", true, "-2"},
        {"missing", false, "null"},
    };
    for (const auto& each : cases) {
        // A null pointer for the missing key, which isAbsentOrNull and asText must both accept.
        const json::value* value = object.if_contains(each.key);
        EXPECT_EQ(hasValue(object, each.key), each.present) << each.key;
        EXPECT_EQ(isAbsentOrNull(value), !each.present) << each.key;
        EXPECT_EQ(asText(value), each.text) << each.key;
    }
}
