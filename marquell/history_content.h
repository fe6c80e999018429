#pragma once

#include "platform/json.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// Thread history as phones receive it: items bounded to a few kilobytes, the full text of a large
// item in chunks behind a content reference, pages of history records behind cursors, and the
// checks that keep the reading of a whole Codex thread bounded. Everything here is a pure function
// of its input; the Codex calls and the agent lookups are the session service's.
//
// Every failure is a RelayException carrying its code; the session service rethrows it as a
// RuntimeException with the same code.
namespace marquell {

namespace json = platform::json;

namespace history_codes {
inline constexpr std::string_view invalidThread = "invalid_thread";
inline constexpr std::string_view invalidCursor = "invalid_cursor";
inline constexpr std::string_view invalidRequest = "invalid_request";
inline constexpr std::string_view historyChanged = "history_changed";
inline constexpr std::string_view historySourceTooLarge = "history_source_too_large";
inline constexpr std::string_view codexHistoryUnavailable = "codex_history_unavailable";
inline constexpr std::string_view codexHistoryTooLarge = "codex_history_too_large";
inline constexpr std::string_view codexHistoryCursorInvalid = "codex_history_cursor_invalid";
} // namespace history_codes

namespace history_limits {
inline constexpr std::size_t maxThreadIdUnits = 200;
// UTF-8 bytes of the compact JSON of a bounded item.
inline constexpr std::size_t maxBoundedItemBytes = 8192;
// UTF-16 units of the content text of an item that must be bounded.
inline constexpr std::size_t maxContentUnits = 33'554'432;
inline constexpr std::size_t maxSummaryUnits = 512;
inline constexpr std::size_t maxTimestampUnits = 128;
inline constexpr std::size_t pageRecords = 100;
inline constexpr std::size_t chunkUnits = 12'288;
} // namespace history_limits

// Fails with invalid_thread unless the id has 1 to 200 UTF-16 units.
void checkThreadId(std::string_view threadId);

// ---- Bounded history items ----

// Makes the content reference of an item from its content text.
using HistoryReferenceMaker = std::function<std::string(std::string_view contentText)>;

// The `text` of a plain item (agent and assistant messages, reasoning, user messages with a string
// `text`); any other item as JSON indented by two spaces, numbers and escapes as dumpJson writes
// them. The text is what a content reference's digest covers.
std::string historyContentText(const json::object& item);

// Whether the content text is the item's own `text` ("text"), else the item's JSON ("json").
bool isPlainHistoryItem(const json::object& item);
// Image generations and views, and spoken tool output: shown in place by the phone.
bool isInlineHistoryContent(const json::object& item);
// Tool calls, reasoning, command runs and the like, whose detail a collapsed history leaves out.
bool isCollapsedHistoryDetail(const json::object& item);

// The string cut to 512 UTF-16 units, one less when the cut would split a surrogate pair.
std::string historySummary(std::string_view text);
// A string shortened by historySummary; a boolean or number unchanged; anything else none.
std::optional<json::value> historySummaryValue(const json::value& value);
// The timestamp fields of an item or turn that are numbers or strings of at most 128 units.
json::object historyTimestamps(const json::object& object);

// The item unchanged when its JSON fits in 8,192 bytes, unless `collapse` is true, the item is
// of the collapsed-detail class and has no string `contentRef`; otherwise its bounded form: ids,
// timestamps, the content reference, length and format, then as many one-line summary fields as
// fit in 8,192 bytes. Fails with history_source_too_large when the content text passes
// 33,554,432 UTF-16 units or when even the ids and timestamps do not fit.
json::object boundedHistoryItem(const json::object& item,
                                const HistoryReferenceMaker& makeReference, bool collapse);

// The content reference: unpadded base64url of the compact JSON {agentId, itemId, digest}, the
// digest being the lower-case hexadecimal SHA-256 of the UTF-8 content text.
std::string historyContentRef(std::string_view agentId, std::string_view itemId,
                              std::string_view contentText);
// A reference maker bound to an agent id and an item id.
HistoryReferenceMaker historyReferenceMaker(std::string agentId, std::string itemId);

// ---- Content chunks ----

struct HistoryContentChunk {
    std::string text;
    std::size_t offset = 0;
    std::size_t totalLength = 0;
    // None on the last chunk.
    std::optional<std::size_t> nextOffset;

    // {text, offset, totalLength, nextOffset}.
    json::object toJson() const;
};

// Up to 12,288 UTF-16 units of the text from `offset`, one less when the end would split a
// surrogate pair. Fails with invalid_cursor when `offset` is not an integer (a number with an
// integral value counts) from 0 to the text's length, or when it falls inside a surrogate pair.
// `chunkUnits` below 2 counts as 2, so that every chunk but the last makes progress.
HistoryContentChunk historyContentChunk(std::string_view text, const json::value& offset,
                                        std::size_t chunkUnits = history_limits::chunkUnits);

// What a history content request asks for, after the checks that need no thread.
struct HistoryContentRequest {
    std::string agentId;
    std::string itemId;
    std::string digest;
    json::value offset;
};

// Reads the `query` of a history content request: a JSON text of {agentId, contentRef, offset}.
// Fails, in this order, with invalid_cursor when the query or its reference does not decode
// (JSON text, string reference, base64url, UTF-8, JSON object), invalid_request without a non-empty
// string `agentId`, and history_changed when the reference names another agent or lacks a string
// `itemId` or `digest`.
HistoryContentRequest parseHistoryContentQuery(const json::value& query);

// The first item, in turn and item order, of a read thread whose `id` is `itemId`; none when the
// thread holds none or is not shaped as a thread.
const json::object* findHistoryItem(const json::object& thread, std::string_view itemId);

// The reply {contentVersion: 1, text, offset, totalLength, nextOffset} for the item found for a
// request (none when the thread no longer holds it). Fails with history_changed when there is no
// item or its content text's digest differs from the request's, then as historyContentChunk.
json::object historyContentReply(const json::object* item, const HistoryContentRequest& request);

// ---- History pages ----

// Names the first record of the page last returned: a turn id, and an item id or none for a turn
// without items.
struct HistoryCursor {
    std::string turnId;
    std::optional<std::string> itemId;

    // {turnId, itemId} with itemId null for none.
    json::object toJson() const;
    bool operator==(const HistoryCursor&) const = default;
};

// A request's `historyCursor`: none when absent (a null pointer) or null. Fails with
// invalid_cursor for any other value that is not a map whose `turnId` is a string and whose
// `itemId` is a string, null or absent, as such a value can name no record.
std::optional<HistoryCursor> parseHistoryCursor(const json::value* value);

struct HistoryPage {
    json::object thread;
    std::optional<HistoryCursor> nextCursor;

    // The cursor as the reply carries it: a map, or null on the oldest page.
    json::value nextCursorJson() const;
};

// Maps an item of a page (a copy) to the item that is sent.
using HistoryItemBound = std::function<json::object(json::object item)>;

// The page of at most 100 history records that ends just before the cursor's record, or at the
// end without a cursor: a copy of the thread whose `turns` hold the page's records, each turn
// reduced to its timestamps, `id`, `status`, an `error` for a failed turn, and its page items
// passed through `bound`. Fails with codex_history_unavailable for a thread that is not shaped
// as one (turns with string ids and item lists, items with string ids) and invalid_cursor when
// the cursor names no record. Failures of `bound` pass through.
HistoryPage nativeHistoryPage(const json::object& thread, const HistoryItemBound& bound,
                              const std::optional<HistoryCursor>& cursor,
                              std::size_t pageRecords = history_limits::pageRecords);

// ---- Whole and paged thread reads ----

// The shape check of a read thread: the `thread` of a listing's result must be a map whose `id` is
// the thread id and whose `turns` is a list of maps, each with an `items` list of maps. Returns
// that thread, taken out of the result; fails with codex_history_unavailable otherwise.
json::object checkedReadThread(json::value listingResult, std::string_view threadId);

struct ThreadListingLimits {
    std::size_t maxBytes = 134'217'728;
    std::size_t turnsPerPage = 100;
    std::size_t maxTurns = 10'000;
    std::size_t itemsPerPage = 1;
    std::size_t maxItems = 100'000;
    std::size_t maxCursorUnits = 8192;
    std::size_t maxTurnCursors = 10'000;
    std::size_t maxItemCursors = 100'000;
};

// The bookkeeping of one paged listing of a Codex thread: the caller makes the Codex calls with
// the parameters given here and hands over each result; this class checks each result's shape,
// the running byte total, the counts and the cursors, and assembles the read thread.
//
// The order is: threadReadParams, addThread; then turnsParams, addTurnsPage until it returns
// false; then itemsParams, addItemsPage until it returns false; then result. Failures:
// codex_history_unavailable for a wrong shape, a page larger than asked or an item of a turn
// not listed; codex_history_too_large for the byte total and the turn, item and cursor counts;
// codex_history_cursor_invalid for a cursor that is not a string of 1 to 8,192 units or that
// this listing has given before.
class ThreadListing {
public:
    explicit ThreadListing(std::string threadId, ThreadListingLimits limits = {});

    // thread/read {threadId, includeTurns: false}.
    json::object threadReadParams() const;
    // thread/read {threadId, includeTurns: true}: the whole read taken when the paged listing is
    // not offered.
    json::object fullReadParams() const;
    // thread/turns/list {threadId, limit, itemsView: "notLoaded", sortDirection: "asc", cursor}.
    json::object turnsParams() const;
    // thread/items/list {threadId, limit, sortDirection: "asc", cursor}.
    json::object itemsParams() const;

    // Each result is taken over: a thread is held once while it is read.
    void addThread(json::value readResult);
    // Whether another page follows.
    bool addTurnsPage(json::value pageResult);
    bool addItemsPage(json::value pageResult);

    // Whether no turns page has been taken yet: the only time a refused turn listing may fall
    // back to the whole read.
    bool onFirstTurnsPage() const;

    // {thread: the thread with `turns` = the stored turns, each with its items and
    // itemsView "full"}. Ends the listing.
    json::object result() &&;

private:
    struct StoredTurn {
        json::object turn;
        std::vector<json::object> items;
        std::unordered_map<std::string, std::size_t> itemIndex;
    };

    void addBytes(const json::value& value);
    std::optional<std::string> nextCursor(const json::object& page,
                                          std::unordered_set<std::string>& seen,
                                          std::size_t maxCursors);

    std::string m_threadId;
    ThreadListingLimits m_limits;
    std::size_t m_bytes = 0;
    json::object m_thread;
    std::vector<StoredTurn> m_turns;
    std::unordered_map<std::string, std::size_t> m_turnIndex;
    std::size_t m_turnEntries = 0;
    std::size_t m_itemEntries = 0;
    bool m_turnsStarted = false;
    std::optional<std::string> m_turnCursor;
    std::optional<std::string> m_itemCursor;
    // Digests of the cursors seen: a server may send many long cursors with empty pages, and only
    // their identity matters.
    std::unordered_set<std::string> m_turnCursors;
    std::unordered_set<std::string> m_itemCursors;
};

} // namespace marquell
