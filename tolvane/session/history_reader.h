#pragma once

#include "platform/async/completion.h"
#include "platform/async/shared_by_key.h"
#include "platform/json.h"
#include "tolvane/session/shared_thread.h"

#include <QCoroTask>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::session {

class SessionService;

// One entry of an agent's timeline: a projected item under the number of its first sight.
struct TimelineEntry {
    std::int64_t seq = 0;
    std::string itemId;
    std::string turnId;
    // The UTC ISO-8601 text of the item's time, or null.
    platform::json::value timestamp;
    platform::json::object item;
};

// Codex threads as phones read them: whole and paged reads, history pages and the full text of
// long items, the timeline of an agent, and the titles and previews taken from threads.
class HistoryReader {
public:
    using Map = platform::json::object;

    explicit HistoryReader(SessionService& service);
    ~HistoryReader();
    HistoryReader(const HistoryReader&) = delete;
    HistoryReader& operator=(const HistoryReader&) = delete;

    // "fetch_agent_request" for a "codex-local:" id that names no unarchived agent.
    QCoro::Task<Map> fetchNative(std::string agentId, Map message);
    // resolveAgent of a "codex-local:" id.
    QCoro::Task<Map> resolveNative(std::string agentId);
    // "fetch_agent_timeline_request".
    QCoro::Task<Map> timeline(Map message);
    // The provider "pelvaro-history-content".
    QCoro::Task<Map> readHistoryContent(Map message);
    // The agent's Codex thread, read whole (shared per thread id); a thread without turns when
    // Codex forgot the agent's unused thread.
    QCoro::Task<SharedThread> readThreadForAgent(std::string agentId);
    QCoro::Task<SharedThread> readNativeThread(std::string threadId);

    // Queues a background title refresh for a stored agent (the id is known to exist).
    void queueTitleRefresh(const std::string& agentId);
    // Waits for the title reads in flight.
    QCoro::Task<> settle();

    using Entries = std::vector<TimelineEntry>;
    // Every timeline entry of the agent for a read thread, sorted by sequence number; assigns
    // sequence numbers to items seen for the first time and drops live items the thread holds.
    Entries projectThread(const std::string& agentId, const Map& thread);

    // The thread's metadata {id, cwd, name?, preview?} from one read without turns.
    QCoro::Task<Map> nativeMetadata(std::string threadId, bool includePreview = false);
    // The Codex thread's title: its name, else the activity row's title; none otherwise.
    std::optional<std::string> threadTitle(const Map& thread) const;
    // Remembers the preview of `value` for a thread handle; whether the memory changed.
    bool rememberTitlePreview(const std::string& handle, const platform::json::value& value,
                              bool replace = true);

private:
    QCoro::Task<SharedThread> readThread(std::string threadId);
    QCoro::Task<Map> readPagedThread(std::string threadId);
    Map boundHistoryItem(const std::string& agentId, const std::string& itemId, const Map& item,
                         bool collapse) const;
    // The agent's thread for its timeline; the agent takes the thread's name and preview.
    QCoro::Task<SharedThread> readTimelineThread(std::string agentId);
    bool rememberThreadPreview(const std::string& handle, const Map& thread);
    void drainTitleQueue();
    QCoro::Task<> readSessionTitle(std::string agentId);

    SessionService& m_service;
    // Agent id → the background title read in flight, at most 4.
    platform::SharedByKey<std::string, void> m_titleReads;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The timeline item of a Codex item; `cwd` makes file paths inside the agent's folder relative.
platform::json::object projectTimelineItem(const platform::json::object& item,
                                           const std::string* cwd);
// The UTC ISO-8601 text of an item's or turn's first usable timestamp, or null.
platform::json::value timelineTimestamp(const platform::json::object& object);

} // namespace tolvane::session
