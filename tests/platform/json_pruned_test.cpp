/*
 * Checks parseJsonPruned, which reads JSON of any depth but puts null in place of a container
 * nested deeper than maxDepth and reports this in pruned. Results are compared as dumped text. The
 * tests also hold it to two rules: what is dropped must still be well-formed JSON, and the byte
 * limit applies to the text received, not to the result.
 */
#include "platform/json_pruned.h"

#include <gtest/gtest.h>

#include <string>

using namespace platform;

namespace {

// Opens arrays and objects in turn and closes them in reverse, so a depth of 3 gives [{"k":[1]}].
std::string nested(std::size_t depth, const std::string& inner = "1") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += i % 2 == 0 ? "[" : "{\"k\":";
    text += inner;
    for (std::size_t i = depth; i-- > 0;)
        text += i % 2 == 0 ? "]" : "}";
    return text;
}

} // namespace

// The inner {} and [] sit at level 3, exactly the maximum, so nothing may be pruned.
TEST(JsonPruned, TextWithinTheDepthReadsAsParseJsonReadsIt) {
    const std::string text =
        R"({"a": [1, -2.5e3, "x\u00e9\n", true, false, null, {}, []], "b": {"c": 0}})";
    const PrunedJson read = parseJsonPruned(text, {.maxDepth = 3});
    EXPECT_FALSE(read.pruned);
    EXPECT_EQ(dumpJson(read.value), dumpJson(parseJson(text, {.maxDepth = 3})));
}

TEST(JsonPruned, AContainerPastTheDepthReadsAsNullAndTheOuterMembersStay) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // The outermost container is level 1. In the first case extra is level 2, a is level 3 and the
    // value of b would be level 4, so b reads as null while size after it is kept.
    const Case cases[] = {
        {R"({"mime":"image/png","extra":{"a":{"b":{"c":{"d":1}}}},"size":3})",
         R"({"mime":"image/png","extra":{"a":{"b":null}},"size":3})"},
        {R"([[[[]]], [[[1, [2]]]], "after"])", R"([[[null]],[[null]],"after"])"},
        {"{\"x\":" + nested(100'000) + ",\"y\":2}", R"({"x":[{"k":null}],"y":2})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        const PrunedJson read = parseJsonPruned(c.text, {.maxDepth = 3});
        EXPECT_TRUE(read.pruned);
        EXPECT_EQ(dumpJson(read.value), c.expected);
    }
}

// In most of these the fault lies at level 4 or deeper, in the part that is thrown away; skipping
// it by counting brackets alone would let it through.
TEST(JsonPruned, MalformedTextIsRefusedAlsoWhereItWouldBeReadAsNull) {
    const std::string cases[] = {
        "{\"a\":[[[[1,]]]]}",
        "{\"a\":[[[[1}]]]}",
        "{\"a\":[[[[tru]]]]}",
        "{\"a\":[[[[\"\\q\"]]]]}",
        "{\"a\":[[[[\"\x01\"]]]]}",
        "{\"a\":[[[[01]]]]}",
        "{\"a\":[[[[1.]]]]}",
        "{\"a\":[[[[{1:2}]]]]}",
        "{\"a\":[[[[[]]]]}",
        "{\"a\":[[[[]]]]]}",
        "{\"a\":[[[[\xff]]]]}",
        "{\"a\":[[[[]]]]} x",
        "[[[[[[[[",
        "",
        "{\"a\" [[[[]]]]}",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parseJsonPruned(text, {.maxDepth = 3}), JsonParseError);
    }
}

TEST(JsonPruned, TheByteLimitHoldsBeforeAnythingIsRead) {
    // The text is valid and shallow, but its spaces count: 103 bytes against a limit of 50.
    const std::string text = "[" + std::string(100, ' ') + "1]";
    EXPECT_THROW(parseJsonPruned(text, {.maxBytes = 50}), JsonParseError);
}

TEST(JsonPruned, EmptyContainersReadAsNullMayOutgrowTheByteLimitTheTextMet) {
    // Each "[]" or "{}" past the depth becomes the longer "null"; the text received is what the
    // byte limit bounds.
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"a":[[[]]]})", R"({"a":[[null]]})"},
        {R"({"a":{"b":{"c":{}}}})", R"({"a":{"b":{"c":null}}})"},
        {R"([[[[],{},[],{}]]])", R"([[[null,null,null,null]]])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_GT(c.expected.size(), c.text.size());
        // The limit is inclusive: the exact size passes and one byte less throws. {"a":[[[]]]} has
        // 12 bytes and its result 14, so a check on the result would wrongly refuse it.
        const PrunedJson read = parseJsonPruned(c.text, {.maxBytes = c.text.size(), .maxDepth = 3});
        EXPECT_TRUE(read.pruned);
        EXPECT_EQ(dumpJson(read.value), c.expected);
        EXPECT_THROW(parseJsonPruned(c.text, {.maxBytes = c.text.size() - 1, .maxDepth = 3}),
                     JsonParseError);
    }
}
