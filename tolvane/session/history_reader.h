#pragma once

#include "platform/json.h"

#include <QCoroTask>

#include <string>

namespace tolvane::session {

class SessionService;

// Codex threads as phones read them: whole and paged reads, history pages and the full text of
// long items, the timeline of an agent, and the titles and previews taken from threads.
class HistoryReader {
public:
    using Map = platform::json::object;

    explicit HistoryReader(SessionService& service);
    ~HistoryReader();

    // "fetch_agent_request" for a "codex-local:" id that names no unarchived agent.
    QCoro::Task<Map> fetchNative(std::string agentId, Map message);
    // resolveAgent of a "codex-local:" id.
    QCoro::Task<Map> resolveNative(std::string agentId);
    // "fetch_agent_timeline_request".
    QCoro::Task<Map> timeline(Map message);
    // The provider "pelvaro-history-content".
    QCoro::Task<Map> readHistoryContent(Map message);
    // The agent's Codex thread, read whole (shared per thread id).
    QCoro::Task<Map> readThreadForAgent(std::string agentId);
    QCoro::Task<Map> readNativeThread(std::string threadId);

    // Queues a background title refresh for a stored agent (the id is known to exist).
    void queueTitleRefresh(const std::string& agentId);
    // Waits for the title reads in flight.
    QCoro::Task<> settle();
};

} // namespace tolvane::session
