// Titles and previews taken from Codex threads, and the background queue that refreshes them
// without holding up the requests that ask for it.
#include "tolvane/session/history_reader.h"

#include "marquell/session_titles.h"
#include "platform/async/shared_task.h"
#include "tolvane/session/history_reader_support.h"
#include "tolvane/session/session_helpers.h"
#include "tolvane/session/session_service.h"

#include <algorithm>
#include <chrono>

namespace tolvane::session {

namespace json = platform::json;
using namespace history_support;
using Map = HistoryReader::Map;

namespace {

// A request that finds the queue full is dropped without a trace: no time is noted for it, so a
// later request can queue the same agent.
constexpr std::size_t maxQueuedTitles = 200;
constexpr std::size_t maxTitleReads = 4;
// Counted from the start of the last read, not its end. A read begun at 10000 turns requests away
// until 14999 and lets one through at 15000.
constexpr std::int64_t refreshSpacingMs = 5000;

// A monotonic clock: a refresh's spacing must not depend on the wall clock being set.
std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool userNamed(const Map& record) {
    const json::string* source = platform::jsonString(record, "titleSource");
    return source && *source == "user";
}

} // namespace

// The rows are held in a local because the activity title is a pointer into them and must last
// until the return. A thread without an id skips the lookup and passes null.
std::optional<std::string> HistoryReader::threadTitle(const Map& thread) const {
    const json::string* id = platform::jsonString(thread, "id");
    const auto rows = id ? m_service.activityRows() : SessionService::ActivityRows{};
    const auto row = id ? rows.find(std::string(*id)) : rows.end();
    const json::value* activityTitle =
        row != rows.end() ? row->second.if_contains("title") : nullptr;
    return marquell::threadTitle(thread, activityTitle);
}

bool HistoryReader::rememberTitlePreview(const std::string& handle, const json::value& value,
                                         bool replace) {
    return m_service.live().previews.remember(handle, value, replace);
}

void HistoryReader::queueTitleRefresh(const std::string& agentId) {
    if (m_service.isClosed())
        return;
    const Map* record = m_service.store().agents().find(agentId);
    if (!record || userNamed(*record) || m_titleReads.contains(agentId))
        return;
    LiveState& live = m_service.live();
    if (auto last = live.lastTitleRefresh.find(agentId);
        last != live.lastTitleRefresh.end() && nowMs() - last->second < refreshSpacingMs)
        return;
    if (live.titleQueue.size() >= maxQueuedTitles)
        return;
    // An id waits at most once, so repeated requests cannot fill the queue with one agent.
    if (std::find(live.titleQueue.begin(), live.titleQueue.end(), agentId) == live.titleQueue.end())
        live.titleQueue.push_back(agentId);
    drainTitleQueue();
}

// Called on each new request and again as each read ends. With four reads running and six ids
// waiting it starts nothing; when one read ends, it starts one more.
void HistoryReader::drainTitleQueue() {
    LiveState& live = m_service.live();
    while (!m_service.isClosed() && m_titleReads.size() < maxTitleReads &&
           !live.titleQueue.empty()) {
        const std::string agentId = live.titleQueue.front();
        live.titleQueue.erase(live.titleQueue.begin());
        // The record may have gone or been named by the user while the id waited, so the checks
        // are made again. An id dropped here gets no refresh time.
        const Map* record = m_service.store().agents().find(agentId);
        if (!record || userNamed(*record) || m_titleReads.contains(agentId))
            continue;
        // Noted before the read starts, so a read that fails is spaced like one that succeeds.
        live.lastTitleRefresh[agentId] = nowMs();
        auto read = m_titleReads.run(agentId, [&] { return readSessionTitle(agentId); });
        // Runs after the entry is gone: a Future's actions run in the order they were added.
        read.whenDone([this, alive = m_alive] {
            // The flag is tested before any member is touched, since the reader may be gone by the
            // time the read ends.
            if (*alive)
                drainTitleQueue();
        });
    }
}

QCoro::Task<> HistoryReader::readSessionTitle(std::string agentId) {
    // A refresh that fails leaves the title and preview as they were; a later request asks again.
    try {
        const Map* record = m_service.store().agents().find(agentId);
        if (!record)
            co_return;
        // Copies from before the wait. If either value differs afterwards, someone else changed
        // the title and the fetched one is discarded.
        const json::value noteTitle = platform::jsonValue(*record, "title");
        const json::value noteSource = platform::jsonValue(*record, "titleSource");
        const std::string handle = SessionService::threadId(*record);
        Map metadata = co_await nativeMetadata(handle, true);

        Map* current = m_service.store().agents().find(agentId);
        if (m_service.isClosed() || current != record ||
            platform::jsonValue(*current, "title") != noteTitle ||
            platform::jsonValue(*current, "titleSource") != noteSource)
            co_return;
        // The preview is tried when no title was applied. After the save the record is looked up
        // again, because the store may have changed during that wait.
        if (marquell::applyNativeSessionTitle(*current, platform::jsonValue(metadata, "name"))) {
            co_await m_service.store().save();
            if (!m_service.isClosed()) {
                if (const Map* saved = m_service.store().agents().find(agentId))
                    m_service.changed(*saved);
            }
        } else if (rememberTitlePreview(handle, platform::jsonValue(metadata, "preview")) &&
                   !m_service.isClosed()) {
            m_service.changed(*current);
        }
    } catch (...) {
    }
}

// Each finished read may start another from the queue, so this asks again until none is running.
// The future is copied first because its entry goes away when the read ends.
QCoro::Task<> HistoryReader::settle() {
    while (const auto* running = m_titleReads.any()) {
        platform::Future<void> read = running->operation;
        co_await read.settled();
    }
}

} // namespace tolvane::session
