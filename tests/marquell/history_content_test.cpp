#include "marquell/history_content.h"

#include "marquell/velmora_error.h"
#include "platform/base64.h"
#include "platform/hashes.h"
#include "platform/text.h"
#include "testing/test_main/failure_code.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace marquell;
using platform::dumpJson;
using testing_support::failureCode;

namespace {

json::object parse(std::string_view text) {
    return platform::parseJsonObject(text);
}

// Returns the keys in iteration order, so comparing the result with a list checks the order of
// members as well as their presence.
std::vector<std::string> keysOf(const json::object& object) {
    std::vector<std::string> keys;
    for (const auto& member : object)
        keys.emplace_back(member.key());
    return keys;
}

// A reference maker that shows which text it was given.
std::string fakeReference(std::string_view text) {
    // The digest is 64 hex digits, so the reference takes 68 bytes whatever the size of the text
    // and does not eat into the byte limit under test.
    return "ref:" + platform::sha256Hex(text);
}

json::object bound(const json::object& item, bool collapse) {
    return boundedHistoryItem(item, fakeReference, collapse);
}

// An item of the given type whose compact JSON has exactly `bytes` bytes, padded in `text`.
json::object itemOfBytes(std::string_view type, std::size_t bytes, std::string_view filler = "a") {
    // The caller must ask for at least the size of the item with empty text, since the subtraction
    // below is unsigned, and the filler must need no JSON escapes, or the byte count would be off.
    json::object item;
    item["id"] = "m1";
    item["type"] = type;
    item["text"] = "";
    // Measured with the empty text in place, so the key and its quotes are already counted. For
    // agentMessage this is 43 bytes.
    const std::size_t base = dumpJson(item).size();
    std::string text;
    while (base + text.size() + filler.size() <= bytes)
        text.append(filler);
    // Makes up what whole fillers cannot reach. With the two-byte "é" and 8192 bytes, 8149 remain
    // after the 43 of the base: 4074 letters give 8148 and one "a" gives the last byte.
    text.append(bytes - base - text.size(), 'a');
    item["text"] = text;
    return item;
}

std::size_t bytesOf(const json::object& object) {
    return dumpJson(object).size();
}

} // namespace

// Below the byte limit, only the collapse flag can cause bounding, and even then some kinds of
// item pass through unchanged: assistant messages, images, spoken output and items that already
// carry a reference.
TEST(HistoryBounding, SmallItemsAreBoundedOnlyWhenCollapsedDetailIsAsked) {
    const json::object command =
        parse(R"({"id":"c1","type":"commandExecution","command":"ls","aggregatedOutput":")" +
              std::string(2900, 'o') + R"("})");
    ASSERT_GT(bytesOf(command), 2900u);
    // Keeps the command under the size limit. If it grew past that, it would be bounded without
    // the flag and the first case would fail for the wrong reason.
    ASSERT_LT(bytesOf(command), 8192u);

    struct Case {
        const char* name;
        json::object item;
        bool collapse;
        bool bounded;
    };
    // Exemptions look deeper than the outer type: mcpToolCall is bounded for the tool "search" but
    // not when detail.input names an image view or when the tool is "Speak". The speak check
    // ignores case and accepts either the tool or the name member.
    const Case cases[] = {
        {"command without collapse", command, false, false},
        {"command with collapse", command, true, true},
        {"assistant message with collapse", parse(R"({"id":"a","type":"agentMessage","text":"x"})"),
         true, false},
        {"image generation with collapse",
         parse(R"({"id":"g","type":"imageGeneration","result":"abc"})"), true, false},
        {"image view named in detail.input",
         parse(R"({"id":"v","type":"mcpToolCall","detail":{"input":{"type":"ImageView"}}})"), true,
         false},
        {"spoken tool output", parse(R"({"id":"s","type":"dynamicToolCall","tool":"Speak"})"), true,
         false},
        // The phone lower-cases beyond ASCII: the Kelvin sign reads as "k".
        {"spoken tool output with a Kelvin sign",
         parse("{\"id\":\"s\",\"type\":\"mcpToolCall\",\"tool\":\"SPEA\u212A\"}"), true, false},
        {"a tool named speak through name",
         parse(R"({"id":"s","type":"functionCallOutput","name":"speak"})"), true, false},
        {"another tool", parse(R"({"id":"t","type":"mcpToolCall","tool":"search"})"), true, true},
        {"already bounded", parse(R"({"id":"b","type":"reasoning","contentRef":"r"})"), true,
         false},
        {"reasoning", parse(R"({"id":"r","type":"reasoning","text":"thinking"})"), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json::object result = bound(c.item, c.collapse);
        // Only a newly added reference counts as bounding. The "already bounded" case has one on
        // both sides, so this yields false and the item must come back equal to its input.
        EXPECT_EQ(result.contains("contentRef") && !c.item.contains("contentRef"), c.bounded);
        if (!c.bounded) {
            EXPECT_EQ(result, c.item);
        }
    }
}

// The limit is inclusive: 8192 bytes pass and 8193 are bounded.
TEST(HistoryBounding, ByteLimitIsExactOnCompactJson) {
    // Two-byte letters make bytes and UTF-16 units differ, so a count in the wrong unit shows.
    for (const std::string_view filler : {std::string_view("a"), std::string_view("é")}) {
        SCOPED_TRACE(std::string(filler));
        const json::object atLimit = itemOfBytes("agentMessage", 8192, filler);
        ASSERT_EQ(bytesOf(atLimit), 8192u);
        // Collapse is on here, yet the message stays whole, so size is the only thing that can
        // bound an assistant message.
        EXPECT_EQ(bound(atLimit, true), atLimit);

        const json::object over = itemOfBytes("agentMessage", 8193, filler);
        ASSERT_EQ(bytesOf(over), 8193u);
        const json::object result = bound(over, false);
        const std::string text(over.at("text").get_string());
        EXPECT_EQ(result.at("contentFormat"), "text");
        // The length is in UTF-16 units. With "é" the 8193-byte item holds 8150 bytes of text but
        // only 4075 units, so a byte count would fail here.
        EXPECT_EQ(result.at("contentLength").to_number<std::size_t>(), platform::utf16Length(text));
        // For a message the reference is made from the bare text, not from the JSON of the item.
        EXPECT_EQ(result.at("contentRef"), json::value(fakeReference(text)));
        EXPECT_FALSE(result.contains("text"));
    }
}

// The input members are shuffled so that the output order has to come from the bounding code. The
// boolean createdAt and the null updatedAt are left out because a timestamp must be a text or a
// number; a fractional number is accepted.
TEST(HistoryBounding, LargeItemsKeepIdsInOrderAndFitTheLimit) {
    json::object item = parse(R"({
        "text": "ignored", "type": "imageGeneration", "id": "g1", "status": "completed",
        "completedAt": "2024-05-01T10:00:00Z", "startedAtMs": 1714557600000.5,
        "createdAt": true, "savedPath": "C:\\out\\a.png", "name": "picture",
        "callId": "call-1", "updatedAt": null})");
    // Takes the item over the limit without collapse: image generation is exempt from collapsing
    // but not from the size limit.
    item["result"] = std::string(20'000, 'Q');

    const json::object result = bound(item, false);
    const std::vector<std::string> expected = {"completedAt",   "startedAtMs",   "id",
                                               "type",          "callId",        "status",
                                               "name",          "savedPath",     "contentRef",
                                               "contentLength", "contentFormat", "contentDisplay"};
    EXPECT_EQ(keysOf(result), expected);
    // The item has a text member, but its type is not a plain-text one, so the content is the JSON
    // of the whole item and the text itself is ignored.
    EXPECT_EQ(result.at("contentFormat"), "json");
    EXPECT_EQ(result.at("contentDisplay"), "inline");
    EXPECT_EQ(result.at("contentRef"), json::value(fakeReference(historyContentText(item))));
    EXPECT_LE(bytesOf(result), 8192u);
}

// A timestamp text longer than 128 UTF-16 units is dropped whole rather than cut, since a
// shortened time would be wrong instead of merely missing.
TEST(HistoryBounding, TimestampTextsUpTo128Units) {
    // At 9000 bytes the item is bounded by size alone, with no need for the collapse flag.
    json::object item = itemOfBytes("agentMessage", 9000);
    item["timestamp"] = std::string(128, 't');
    item["createdAt"] = std::string(129, 't');
    // 127 units of text and one surrogate pair: 129 units in 4 + 127 bytes.
    item["updatedAt"] = std::string(127, 'u') + "😀";
    item["createdAtMs"] = 5;
    const json::object result = bound(item, false);
    EXPECT_TRUE(result.contains("timestamp"));
    EXPECT_FALSE(result.contains("createdAt"));
    EXPECT_FALSE(result.contains("updatedAt"));
    EXPECT_EQ(result.at("createdAtMs"), 5);
}

// When the kept fields are still too large, savedPath goes first, then name. If the rest does not
// fit either, bounding fails.
TEST(HistoryBounding, DropsSavedPathThenNameThenGivesUp) {
    json::object item = itemOfBytes("agentMessage", 9000);
    item["name"] = std::string(600, 'n');
    // This path alone exceeds 8192 bytes. Dropping it is enough, so the name survives in its
    // shortened form.
    item["savedPath"] = std::string(9000, 'p');
    json::object result = bound(item, false);
    EXPECT_FALSE(result.contains("savedPath"));
    // The name is shortened to 512 units before any is dropped.
    EXPECT_EQ(result.at("name").get_string().size(), 512u);

    item["savedPath"] = "short";
    // The id of 7800 bytes and the name of 512 already make 8312, so dropping the short path does
    // not help and the name has to go too.
    item["id"] = std::string(7800, 'i');
    result = bound(item, false);
    EXPECT_FALSE(result.contains("name"));
    EXPECT_FALSE(result.contains("savedPath"));
    EXPECT_LE(bytesOf(result), 8192u);

    // The id is not shortened, because a cut id would no longer find the item. At 8200 bytes it
    // breaks the limit by itself and nothing is left to drop.
    item["id"] = std::string(8200, 'i');
    EXPECT_EQ(failureCode([&] { bound(item, false); }), "history_source_too_large");
}

// Summary fields are added one by one while they fit. A field that is too large is skipped without
// ending the pass, so later small ones can still get in.
TEST(HistoryBounding, SummaryFieldsFillTheRoomLeftAndSkipWhatDoesNotFit) {
    json::object item = parse(R"({"id":"c1","type":"commandExecution","exitCode":3,
        "success":false,"aggregatedOutput":"x"})");
    // Three bytes a unit: five cut values fill most of the room.
    std::string wide;
    for (int i = 0; i < 3000; ++i)
        wide += "中";
    // Each value is cut to 512 units, which is 1536 bytes here. Five take 7680 bytes; a sixth
    // would bring the values alone to 9216, past the limit.
    for (const char* key :
         {"command", "filePath", "query", "url", "branchName", "description", "label",
          "subAgentType", "tool", "server", "namespace", "kind", "agentPath"})
        item[key] = wide;
    const json::object result = bound(item, true);
    EXPECT_LE(bytesOf(result), 8192u);
    // Each string is cut to 512 units; the early ones fit, the late ones no longer do, and the
    // small values after them still find room.
    EXPECT_EQ(result.at("command"), json::value(platform::cutToUtf16Units(wide, 512)));
    EXPECT_TRUE(result.contains("branchName"));
    EXPECT_FALSE(result.contains("description"));
    EXPECT_FALSE(result.contains("agentPath"));
    EXPECT_EQ(result.at("exitCode"), 3);
    EXPECT_EQ(result.at("success"), false);
    // Whatever was left out would not have fitted.
    for (const char* key : {"description", "kind", "agentPath", "contentSummary"}) {
        if (result.contains(key))
            continue;
        // Puts the omitted value back and measures again, which proves it was left out for lack of
        // room and not because its key is unknown.
        json::object grown = result;
        grown[key] = platform::cutToUtf16Units(wide, 512);
        EXPECT_GT(bytesOf(grown), 8192u) << key;
    }
}

// Shows how values are reduced for a summary: a list of strings is joined with spaces, a nested
// map keeps only known keys with simple values, and several error sources fold into one flag.
TEST(HistoryBounding, SummaryValuesAndNestedMaps) {
    json::object item = parse(R"({"id":"c1","type":"commandExecution",
        "command":["git","commit","-m","x"],
        "error":null,"failure":{"message":"no"},
        "detail":{"type":"shell","icon":"terminal","extra":"dropped","query":{"nested":1}},
        "arguments":{"cmd":"ls","ignored":"x"},
        "action":{"nested":{"a":1}}})");
    json::object result = bound(item, true);
    EXPECT_EQ(result.at("command"), "git commit -m x");
    // The item's own error is null, which counts as no error; the flag comes from the failure map.
    EXPECT_EQ(result.at("error"), true);
    // The key "extra" is not a known one, and "query" is known but holds a map, so both are
    // dropped.
    EXPECT_EQ(result.at("detail"), parse(R"({"type":"shell","icon":"terminal"})"));
    EXPECT_EQ(result.at("arguments"), parse(R"({"cmd":"ls"})"));
    // A map with nothing usable is left out.
    EXPECT_FALSE(result.contains("action"));

    // A command list with anything but strings is no summary value.
    item["command"] = parse(R"({"v":["ls",1]})").at("v");
    // With error and failure both null there is no source left, and the flag is omitted rather
    // than set to false.
    item["failure"] = nullptr;
    result = bound(item, true);
    EXPECT_FALSE(result.contains("command"));
    EXPECT_FALSE(result.contains("error"));

    // A third source for the flag: an error reported inside the result.
    item["result"] = parse(R"({"isError":true})");
    EXPECT_EQ(bound(item, true).at("error"), true);
}

TEST(HistoryBounding, SummaryCutNeverSplitsASurrogatePair) {
    // The pair occupies units 511 and 512: the cut keeps 511 units.
    const std::string command = std::string(511, 'a') + "😀b";
    const json::object item =
        parse(R"({"id":"c","type":"commandExecution","command":")" + command + R"("})");
    const json::object result = bound(item, true);
    EXPECT_EQ(result.at("command"), json::value(std::string(511, 'a')));
    // Here the pair fills the last two units, 510 + 2 = 512, so it is kept whole and only the "b"
    // is lost. Being one unit stricter would drop the emoji as well.
    EXPECT_EQ(historySummary(std::string(510, 'a') + "😀b"), std::string(510, 'a') + "😀");
    EXPECT_EQ(historySummary(std::string(600, 'a')), std::string(512, 'a'));
}

// The summary comes from the first source that is present, in a fixed order, and each case pits
// two neighbours in that order against each other or leaves a source unusable.
TEST(HistoryBounding, ContentSummaryTakesTheFirstPresentSource) {
    struct Case {
        const char* item;
        json::value expected; // null: no contentSummary
    };
    // A null counts as absent, so the search moves on to the command, and so does a change entry
    // without a path. A map in contentSummary counts as present and stops the search.
    const Case cases[] = {
        {R"({"contentSummary":"own","command":"cmd"})", "own"},
        {R"({"contentSummary":null,"command":"cmd","query":"q"})", "cmd"},
        {R"({"detail":{"filePath":"d.txt"},"query":"q"})", "d.txt"},
        {R"({"changes":[{"path":"src/a.cpp"}],"arguments":{"cmd":"x"}})", "src/a.cpp"},
        {R"({"changes":[{"kind":"add"}],"arguments":{"cmd":"x"}})", "x"},
        {R"({"changes":["not a map"],"query":"q"})", "q"},
        {R"({"action":{"url":"https://e.test"},"description":"d"})", "https://e.test"},
        {R"({"description":"d","agentPath":"p"})", "d"},
        {R"({"agentPath":"p"})", "p"},
        {R"({"exitCode":2})", nullptr},
        // A present but unusable value ends the search with nothing.
        {R"({"contentSummary":{"x":1},"command":"cmd"})", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        json::object item = parse(c.item);
        // Id and type are filled in here so that each case is a collapsible command and its
        // literal shows only the competing sources.
        item["id"] = "x1";
        item["type"] = "commandExecution";
        const json::object result = bound(item, true);
        if (c.expected.is_null())
            EXPECT_FALSE(result.contains("contentSummary"));
        else
            EXPECT_EQ(result.at("contentSummary"), c.expected);
    }
}

// The content text has its own limit, counted in units and inclusive. One unit more is refused
// with the same code as fields that cannot be made to fit.
TEST(HistoryBounding, ContentTextOverTheLimitIsRefused) {
    json::object item;
    item["id"] = "m";
    item["type"] = "agentMessage";
    item["text"] = std::string(history_limits::maxContentUnits, 'a');
    EXPECT_EQ(bound(item, false).at("contentLength").to_number<std::size_t>(),
              history_limits::maxContentUnits);
    item["text"] = std::string(history_limits::maxContentUnits + 1, 'a');
    EXPECT_EQ(failureCode([&] { bound(item, false); }), "history_source_too_large");
}

// The type decides the form: user_message yields its text with the escapes resolved, while
// userMessage yields indented JSON.
TEST(HistoryContentText, PlainTextOrIndentedJson) {
    const json::object message = parse(R"({"type":"user_message","text":"hi \"you\"","id":"u"})");
    EXPECT_EQ(historyContentText(message), "hi \"you\"");
    // userMessage items carry content parts, so their text is their JSON.
    const json::object item =
        parse(R"({"type":"userMessage","id":"u","content":[{"type":"text","text":"a\nb"}],"n":1.0,)"
              R"("empty":{},"none":[],"big":12345678901234567890,"s":"中😀"})");
    // The exact layout matters because length, offsets and digest are all taken from this text;
    // another indent would make existing references fail as changed. Members keep their order,
    // empty containers stay on one line, 1.0 keeps its fraction, and an integer above the signed
    // 64-bit range keeps all its digits.
    EXPECT_EQ(historyContentText(item), R"({
  "type": "userMessage",
  "id": "u",
  "content": [
    {
      "type": "text",
      "text": "a\nb"
    }
  ],
  "n": 1.0,
  "empty": {},
  "none": [],
  "big": 12345678901234567890,
  "s": "中😀"
})");
}

// Comparing with a fixed literal catches a change in field order, digest or encoding that a round
// trip through the same code would not notice.
TEST(HistoryContentRef, KnownAnswer) {
    // Computed apart: base64url without padding of the compact JSON, SHA-256 of "hello".
    EXPECT_EQ(historyContentRef("codex-local:t1", "item-7", "hello"),
              "eyJhZ2VudElkIjoiY29kZXgtbG9jYWw6dDEiLCJpdGVtSWQiOiJpdGVtLTciLCJkaWdlc3QiOiIyY2Yy"
              "NGRiYTVmYjBhMzBlMjZlODNiMmFjNWI5ZTI5ZTFiMTYxZTVjMWZhNzQyNWU3MzA0MzM2MjkzOGI5ODI0I"
              "n0");
    // The maker fixes the agent and item in advance, so the bounding code only has to supply the
    // text.
    EXPECT_EQ(historyReferenceMaker("codex-local:t1", "item-7")("hello"),
              historyContentRef("codex-local:t1", "item-7", "hello"));
}

// Without a size argument a chunk holds up to 12,288 units. An offset equal to the total is valid
// and gives an empty last chunk; one past it is an error.
TEST(HistoryContentChunk, OffsetsAndEnds) {
    const std::string text(30'000, 'x');
    struct Case {
        json::value offset;
        std::size_t expectedUnits;
        std::optional<std::size_t> next;
    };
    // The chunks of 30,000 units start at 0, 12,288 and 24,576, and the last holds the remaining
    // 5,424 with no next offset. A double is accepted if it is a whole number.
    const Case cases[] = {
        {0, 12'288, 12'288},
        {12'288, 12'288, 24'576},
        {24'576, 5'424, std::nullopt},
        {29'999, 1, std::nullopt},
        {30'000, 0, std::nullopt},
        {12'288.0, 12'288, 24'576},
        {std::uint64_t(17), 12'288, 12'305},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(dumpJson(c.offset));
        const HistoryContentChunk chunk = historyContentChunk(text, c.offset);
        EXPECT_EQ(chunk.text.size(), c.expectedUnits);
        EXPECT_EQ(chunk.totalLength, 30'000u);
        EXPECT_EQ(chunk.nextOffset, c.next);
    }
    // The offset comes from outside as a JSON value, so wrong types are refused rather than
    // converted. 1e300 is a whole number, but far beyond the text and beyond any 64-bit integer.
    for (const json::value& bad :
         {json::value(30'001), json::value(-1), json::value(1.5), json::value("0"),
          json::value(nullptr), json::value(true), json::value(1e300)}) {
        SCOPED_TRACE(dumpJson(bad));
        EXPECT_EQ(failureCode([&] { historyContentChunk(text, bad); }), "invalid_cursor");
    }
    // At the end nextOffset is written as null, not left out, so a reader can test the same key
    // after each chunk.
    EXPECT_EQ(historyContentChunk(text, 30'000).toJson(),
              parse(R"({"text":"","offset":30000,"totalLength":30000,"nextOffset":null})"));
}

TEST(HistoryContentChunk, NeverSplitsASurrogatePair) {
    // The pair sits at units 12287 and 12288.
    const std::string text = std::string(12'287, 'a') + "😀" + std::string(100, 'b');
    const HistoryContentChunk first = historyContentChunk(text, 0);
    EXPECT_EQ(first.text, std::string(12'287, 'a'));
    // A full chunk would end between the two halves of the pair, so it stops one unit early and
    // the next one starts with the emoji.
    EXPECT_EQ(first.nextOffset, 12'287u);
    const HistoryContentChunk second = historyContentChunk(text, 12'287);
    EXPECT_EQ(second.text, "😀" + std::string(100, 'b'));
    EXPECT_EQ(second.nextOffset, std::nullopt);
    // An offset in the middle of a pair is refused, not rounded: only offsets that fall between
    // characters are valid.
    EXPECT_EQ(failureCode([&] { historyContentChunk(text, 12'288); }), "invalid_cursor");
}

TEST(HistoryContentChunk, SmallChunksReassembleMixedText) {
    // Every width of UTF-8 and a surrogate pair at each position modulo the chunk size.
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "a\u00e9\u4e2d😀\U0001F468\u200D\U0001F469\u0301";
    // Each repetition is 11 units, so the total is 440. Since 11 shares no factor with 2 or 7, the
    // pattern keeps shifting against the chunk size.
    const std::size_t total = platform::utf16Length(text);
    for (const std::size_t size : {std::size_t(1), std::size_t(2), std::size_t(7)}) {
        SCOPED_TRACE(size);
        std::string joined;
        std::size_t offset = 0;
        std::size_t chunks = 0;
        for (;;) {
            const HistoryContentChunk chunk = historyContentChunk(text, offset, size);
            ASSERT_TRUE(platform::isValidUtf8(chunk.text));
            const std::size_t units = platform::utf16Length(chunk.text);
            // A one-unit chunk cannot hold a pair: it would make no progress.
            ASSERT_LE(units, std::max<std::size_t>(size, 2));
            joined += chunk.text;
            ++chunks;
            // Stops a reader that no longer advances. At one unit or more per chunk, 440 units
            // need no more than 440 chunks, so an endless loop fails here instead of hanging.
            ASSERT_LT(chunks, total + 2);
            if (!chunk.nextOffset)
                break;
            // The next offset must follow from the units really returned, not from the requested
            // size; otherwise a chunk that is shortened or widened around a pair would lose or
            // repeat text.
            ASSERT_EQ(*chunk.nextOffset, offset + units);
            offset = *chunk.nextOffset;
        }
        EXPECT_EQ(joined, text);
    }
}

namespace {

// Builds the query as JSON text, the form the parser expects. The offset is a JSON value so that
// callers can continue with one taken straight from a reply.
std::string query(std::string_view agentId, std::string_view contentRef, json::value offset) {
    json::object fields;
    fields["agentId"] = agentId;
    fields["contentRef"] = contentRef;
    fields["offset"] = offset;
    return dumpJson(fields);
}

// Encodes any text in the unpadded form of a real reference, which lets the tests build payloads
// with missing or mistyped fields.
std::string refOf(std::string_view json) {
    return platform::base64UrlEncode(json, false);
}

} // namespace

// The checks run in stages, each with its own code: a query or reference that cannot be decoded is
// invalid_cursor, a missing or empty agent id is invalid_request, and a decoded reference that
// does not fit the agent or lacks a usable item id or digest is history_changed.
TEST(HistoryContentQuery, DecodingFailuresInOrder) {
    const std::string good = historyContentRef("a1", "i1", "text");
    struct Case {
        const char* name;
        json::value query;
        const char* code;
    };
    const Case cases[] = {
        {"not text", json::value(5), "invalid_cursor"},
        {"not JSON", json::value("{"), "invalid_cursor"},
        {"not an object", json::value("[1]"), "invalid_cursor"},
        {"no reference", json::value(R"({"agentId":"a1","offset":0})"), "invalid_cursor"},
        {"reference not text", json::value(R"({"agentId":"a1","contentRef":7})"), "invalid_cursor"},
        {"padded reference", json::value(query("a1", good + "=", 0)), "invalid_cursor"},
        {"standard alphabet", json::value(query("a1", "ab+/", 0)), "invalid_cursor"},
        {"not UTF-8", json::value(query("a1", refOf("{\"x\":\"\xff\"}"), 0)), "invalid_cursor"},
        {"reference not an object", json::value(query("a1", refOf("[]"), 0)), "invalid_cursor"},
        // The reference is decoded before the agent id is checked.
        {"bad reference, no agent", json::value(R"({"contentRef":"!!"})"), "invalid_cursor"},
        {"no agent", json::value(R"({"contentRef":")" + good + R"("})"), "invalid_request"},
        {"empty agent", json::value(query("", good, 0)), "invalid_request"},
        {"other agent", json::value(query("a2", good, 0)), "history_changed"},
        {"no digest", json::value(query("a1", refOf(R"({"agentId":"a1","itemId":"i1"})"), 0)),
         "history_changed"},
        {"digest not text",
         json::value(query("a1", refOf(R"({"agentId":"a1","itemId":"i1","digest":1})"), 0)),
         "history_changed"},
        {"item id not text",
         json::value(query("a1", refOf(R"({"agentId":"a1","itemId":null,"digest":"d"})"), 0)),
         "history_changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureCode([&] { parseHistoryContentQuery(c.query); }), c.code);
    }
    const HistoryContentRequest request =
        parseHistoryContentQuery(json::value(query("a1", good, 3)));
    EXPECT_EQ(request.agentId, "a1");
    EXPECT_EQ(request.itemId, "i1");
    // The reference carries the digest of the text, not the text, which is what later reveals that
    // an item has changed.
    EXPECT_EQ(request.digest, platform::sha256Hex("text"));
    EXPECT_EQ(request.offset, 3);
}

// Walks the whole path as a reader would: bound the item, then repeat the query with the same
// reference and a moving offset until no next offset is given.
TEST(HistoryContentQuery, RoundTripThroughABoundedItem) {
    const std::string agentId = "codex-local:thread-1";
    json::object thread = parse(R"({"id":"thread-1","turns":[
        {"id":"t1","items":[{"id":"u1","type":"userMessage","content":[]}]},
        {"id":"t2","items":[{"id":"a1","type":"agentMessage","text":""}]}]})");
    // 30,000 units of text with CJK letters and emoji: three bytes or a pair each.
    std::string text;
    for (int i = 0; i < 7'500; ++i)
        text += "中文😀";
    // A reference into the thread, not a copy, so the long text set below is also what
    // findHistoryItem sees.
    json::object& item =
        thread["turns"].as_array()[1].as_object()["items"].as_array()[0].as_object();
    item["text"] = text;

    const json::object bounded =
        boundedHistoryItem(item, historyReferenceMaker(agentId, "a1"), false);
    const std::string ref(bounded.at("contentRef").get_string());

    std::string joined;
    json::value offset = 0;
    // 7,500 repeats of four units make 30,000, so the offsets are 0, 12,288 and 24,576. Both
    // boundaries are multiples of four and fall between repeats, so no chunk is shortened here.
    while (!offset.is_null()) {
        const HistoryContentRequest request =
            parseHistoryContentQuery(json::value(query(agentId, ref, offset)));
        const json::object reply =
            historyContentReply(findHistoryItem(thread, request.itemId), request);
        EXPECT_EQ(keysOf(reply), (std::vector<std::string>{"contentVersion", "text", "offset",
                                                           "totalLength", "nextOffset"}));
        EXPECT_EQ(reply.at("contentVersion"), 1);
        // Both lengths must count the same text in the same unit, so a reader can rely on the
        // length announced in the bounded item.
        EXPECT_EQ(reply.at("totalLength"), bounded.at("contentLength"));
        joined += reply.at("text").get_string();
        offset = reply.at("nextOffset");
    }
    EXPECT_EQ(joined, text);

    // Offset 0 is valid for any text, so the failures that follow can only come from the item.
    const HistoryContentRequest request =
        parseHistoryContentQuery(json::value(query(agentId, ref, 0)));
    // The text changed since the reference was made.
    json::object changed = item;
    changed["text"] = text + "!";
    EXPECT_EQ(failureCode([&] { historyContentReply(&changed, request); }), "history_changed");
    // The item is gone.
    EXPECT_EQ(findHistoryItem(thread, "missing"), nullptr);
    // A failed lookup can be passed on directly: a null item is reported in the same way as a
    // changed one.
    EXPECT_EQ(failureCode([&] { historyContentReply(nullptr, request); }), "history_changed");
    // A good reference with an offset inside a pair: the digest matches, the offset does not.
    const HistoryContentRequest inside =
        parseHistoryContentQuery(json::value(query(agentId, ref, 3)));
    // In "中文😀" the emoji takes units 2 and 3, so offset 3 is its second half. Parsing lets it
    // through; it is refused only when the chunk is cut.
    EXPECT_EQ(failureCode([&] { historyContentReply(&item, inside); }), "invalid_cursor");
}

// When two turns hold the same item id, the earlier turn wins. Entries that are not objects are
// skipped in both lists, and turns that are not a list give no item instead of an error.
TEST(HistoryContentQuery, FindsTheFirstItemInTurnOrder) {
    const json::object thread = parse(R"({"turns":[
        {"id":"t1","items":["junk",{"id":"x","n":1}]},
        "junk",
        {"id":"t2","items":[{"id":"x","n":2}]}]})");
    const json::object* found = findHistoryItem(thread, "x");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->at("n"), 1);
    EXPECT_EQ(findHistoryItem(parse(R"({"turns":5})"), "x"), nullptr);
}

// A thread id must have 1 to 200 UTF-16 units. Counting bytes would wrongly refuse the 100 emoji
// below, and counting characters would accept twice as many.
TEST(HistoryThreadId, LengthInUtf16Units) {
    EXPECT_EQ(failureCode([] { checkThreadId(""); }), "invalid_thread");
    EXPECT_EQ(failureCode([] { checkThreadId(std::string(200, 't')); }), "no failure");
    EXPECT_EQ(failureCode([] { checkThreadId(std::string(201, 't')); }), "invalid_thread");
    // 100 pairs are 200 units in 400 bytes.
    std::string pairs;
    for (int i = 0; i < 100; ++i)
        pairs += "😀";
    EXPECT_EQ(failureCode([&] { checkThreadId(pairs); }), "no failure");
    EXPECT_EQ(failureCode([&] { checkThreadId(pairs + "a"); }), "invalid_thread");
}
