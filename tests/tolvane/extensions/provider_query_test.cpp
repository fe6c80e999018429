/*
 * Checks the reader that takes a provider query out of a request message, where the query is the
 * text of a JSON object and not an object itself. readQuery wraps a value in a message and turns a
 * refusal into an empty optional, so the tests compare plain text. The limit is counted in UTF-16
 * units, for which objectOfUnits builds texts of an exact length.
 */
#include "tolvane/extensions/provider_query.h"

#include "platform/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace json = platform::json;
using tolvane::extensions::QueryFormatError;
using tolvane::extensions::readProviderQuery;

namespace {

// The query read back as JSON text, or none when the reader refused it.
std::optional<std::string> readQuery(const json::value& query, std::size_t limit) {
    json::object message;
    message["type"] = "fetch_recent_provider_sessions_request";
    // A null value leaves the member out, so in this helper null stands for a message without a
    // query.
    if (!query.is_null())
        message["query"] = query;
    try {
        // Only QueryFormatError counts as a refusal; another exception would leave the helper and
        // fail the test.
        return platform::dumpJson(readProviderQuery(message, limit));
    } catch (const QueryFormatError&) {
        return std::nullopt;
    }
}

// A JSON object text of exactly `units` UTF-16 code units, padded with `filler` (one or two units).
std::string objectOfUnits(std::size_t units, const std::string& filler, std::size_t fillerUnits) {
    const std::string head = "{\"a\":\"";
    const std::string tail = "\"}";
    std::string text = head;
    // The frame takes 8 units, 6 for the head and 2 for the tail, so `units` must be at least 8.
    std::size_t length = head.size() + tail.size();
    while (length + fillerUnits <= units) {
        text += filler;
        length += fillerUnits;
    }
    // A two-unit filler can leave one unit over. For 4097, 2044 emoji bring the length to 8 + 4088
    // = 4096, and one space inside the string makes up the rest.
    text.append(units - length, ' ');
    return text + tail;
}

TEST(ProviderQuery, ReadsAnObjectWithinTheLimitCountedInUtf16Units) {
    struct Case {
        const char* what;
        std::string filler;
        std::size_t fillerUnits;
    };
    const Case cases[] = {
        {"ASCII", "x", 1},
        {"CJK: three bytes, one unit each", "\xe6\x96\xb0", 1},
        {"emoji: four bytes, two units each", "\xf0\x9f\x98\x80", 2},
    };
    for (const Case& item : cases) {
        const std::string fits = objectOfUnits(4096, item.filler, item.fillerUnits);
        const std::string over = objectOfUnits(4097, item.filler, item.fillerUnits);
        // Checks the built texts themselves, so that a slip in the padding is not taken for a
        // fault of the reader.
        ASSERT_EQ(platform::utf16Length(fits), 4096u) << item.what;
        ASSERT_EQ(platform::utf16Length(over), 4097u) << item.what;
        EXPECT_TRUE(readQuery(json::value(fits), 4096).has_value()) << item.what;
        EXPECT_FALSE(readQuery(json::value(over), 4096).has_value()) << item.what;
    }
}

TEST(ProviderQuery, GivesACopyOfTheObject) {
    EXPECT_EQ(readQuery(json::value(R"({"secret":"ab","enabled":true,"n":[1,{"x":null}]})"), 4096),
              R"({"secret":"ab","enabled":true,"n":[1,{"x":null}]})");
    // White space around the object is accepted and does not return in the result.
    EXPECT_EQ(readQuery(json::value(" {} "), 4096), "{}");
}

TEST(ProviderQuery, RefusesWhatIsNotTheTextOfAnObject) {
    // An object passed directly is refused, and so are text that holds another kind of JSON, text
    // that breaks off, and a second value after the first.
    const json::value refused[] = {
        json::value(nullptr), // no query at all
        json::value(json::object{{"enabled", true}}),
        json::value(12),
        json::value("[]"),
        json::value("\"{}\""),
        json::value("1"),
        json::value("null"),
        json::value("{"),
        json::value("{} {}"),
        json::value(""),
    };
    for (const json::value& query : refused)
        EXPECT_FALSE(readQuery(query, 4096).has_value()) << platform::dumpJson(query);
}

} // namespace
