// History pages of "codex-local:" threads, bounded items and the full text behind them.
#include "tolvane/session/history_reader.h"

#include "marquell/history_content.h"
#include "tolvane/extensions/images/thread_image_history.h"
#include "tolvane/session/history_reader_support.h"
#include "tolvane/session/session_service.h"

#include <algorithm>

namespace tolvane::session {

namespace json = platform::json;
using namespace history_support;
using Map = HistoryReader::Map;

namespace {

Map threadAnswer(Map thread) {
    return {{"codexThread", std::move(thread)}};
}

Map pageAnswer(Map thread, json::value nextCursor) {
    return {{"codexThread", std::move(thread)},
            {"historyVersion", 1},
            {"historyNextCursor", std::move(nextCursor)}};
}

// The filtered copy of a read thread that history shows: inline images servable by path go.
Map historyThread(const Map& thread) {
    // A filter result that is not an object becomes an empty map, so the callers go on with a
    // thread that has no turns.
    json::value filtered = extensions::images::codexThreadHistory(json::value(thread));
    return filtered.is_object() ? std::move(filtered.get_object()) : Map{};
}

} // namespace

Map HistoryReader::boundHistoryItem(const std::string& agentId, const std::string& itemId,
                                    const Map& item, bool collapse) const {
    return relayed([&] {
        return marquell::boundedHistoryItem(item, marquell::historyReferenceMaker(agentId, itemId),
                                            collapse);
    });
}

QCoro::Task<Map> HistoryReader::fetchNative(std::string agentId, Map message) {
    // The id must begin with nativePrefix: the cut is made by length alone, and "codex-local:abc"
    // gives "abc". An id shorter than the prefix would make substr throw std::out_of_range.
    const std::string threadId = agentId.substr(nativePrefix.size());
    if (platform::jsonBool(message, "includeTurns") == false) {
        Map metadata = co_await nativeMetadata(threadId);
        co_return threadAnswer(std::move(metadata));
    }
    const SharedThread read = co_await readNativeThread(threadId);
    // The read thread is shared with other readers, so filtering and paging work on a copy of its
    // own.
    Map thread = historyThread(*read);
    if (platform::jsonBool(message, "historyPage") != true)
        co_return threadAnswer(std::move(thread));

    const bool collapse = platform::jsonBool(message, "deferDetails") == true;
    // The cursor is parsed inside relayed as well, so that a malformed one reaches the caller as a
    // RuntimeException with its code, just like a failure while the page is cut.
    auto page = relayed([&] {
        const std::optional<marquell::HistoryCursor> cursor =
            marquell::parseHistoryCursor(message.if_contains("historyCursor"));
        const marquell::HistoryItemBound bound = [&](Map item) {
            // An item without a string id is still bounded, under an empty item id.
            const json::string* id = platform::jsonString(item, "id");
            return boundHistoryItem(agentId, id ? std::string(*id) : "", item, collapse);
        };
        return marquell::nativeHistoryPage(thread, bound, cursor);
    });
    co_return pageAnswer(std::move(page.thread), page.nextCursorJson());
}

QCoro::Task<Map> HistoryReader::readHistoryContent(Map message) {
    // The query is parsed before the thread is read, so a malformed one costs no read.
    const marquell::HistoryContentRequest request = relayed(
        [&] { return marquell::parseHistoryContentQuery(platform::jsonValue(message, "query")); });
    const SharedThread read = co_await readThreadForAgent(request.agentId);

    // This holds a copy of the item, because the filtered thread and the projected entries are
    // local to their branches and are gone when the reply is built.
    std::optional<Map> found;
    if (request.agentId.starts_with(nativePrefix)) {
        // The search runs over the same filtered thread that fetchNative cuts its pages from, so
        // an item's full text matches the one shown there.
        const Map thread = historyThread(*read);
        if (const Map* item = marquell::findHistoryItem(thread, request.itemId))
            found = *item;
    } else {
        // Items of other agents are looked up in their projected form, the one timeline bounds and
        // sends. This projection numbers unseen items and drops live items just as a timeline read
        // does.
        const Entries entries = projectThread(request.agentId, *read);
        auto entry = std::find_if(entries.begin(), entries.end(), [&](const TimelineEntry& each) {
            return each.itemId == request.itemId;
        });
        if (entry != entries.end())
            found = entry->item;
    }
    // A null pointer stands for an item that was not found.
    Map reply =
        relayed([&] { return marquell::historyContentReply(found ? &*found : nullptr, request); });
    co_return reply;
}

} // namespace tolvane::session
