#pragma once

#include "marquell/session_titles.h"
#include "platform/async/completion.h"
#include "platform/async/shared_by_key.h"
#include "platform/json.h"
#include "tolvane/codex/codex_rpc.h"
#include "tolvane/session/session_store_maps.h"
#include "tolvane/session/shared_thread.h"

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::session {

// What the session service knows of its agents while it runs and never saves: rebuilt from
// Codex after a restart. Shared by the parts of the service (turns, notifications, permissions,
// history, timeline, titles, creation); each field says who fills it. Composite keys join their
// parts with a colon. Cleared by the service's close.
// Previews per Codex thread, the least recently written dropped first beyond 500. `contains` and
// the assigning `[]` serve callers that store a preview they made themselves (it is taken through
// the preview rule again, which leaves a preview unchanged).
class PreviewMemory : public marquell::TitlePreviewMemory {
public:
    class Writer {
    public:
        Writer(PreviewMemory& memory, std::string handle)
            : m_memory(memory)
            , m_handle(std::move(handle)) {}
        Writer& operator=(const std::string& preview) {
            m_memory.remember(m_handle, platform::json::value(preview));
            return *this;
        }

    private:
        PreviewMemory& m_memory;
        std::string m_handle;
    };

    bool contains(const std::string& handle) const { return preview(handle) != nullptr; }
    Writer operator[](const std::string& handle) { return Writer(*this, handle); }
};

// Item id → the latest copy of a live item, in the order the items first arrived, which is the
// order the timeline numbers them in: item ids say nothing of when an item came. A later copy of
// an item keeps its place.
using LiveItems = OrderedMap<platform::json::object>;

struct LiveState {
    using Map = platform::json::object;

    // Agents whose thread is loaded into the current Codex connection (sends resume the rest).
    std::set<std::string> resumedAgents;
    // Agent id → item id → the latest item seen in notifications, in order of arrival.
    std::map<std::string, LiveItems> liveItems;
    // Agent id ":" item id → the turn id of the notification that carried it, while the item is
    // live.
    std::map<std::string, std::string> itemTurns;
    // Agent id ":" item id of items seen completed.
    std::set<std::string> completedLiveKeys;
    // Agent id → item id → timeline sequence number (1, 2, 3 … in order of first sight).
    std::map<std::string, std::map<std::string, std::int64_t>> sequenceNumbers;
    // Agent id → turn id → final status, at most 256 per agent.
    std::map<std::string, std::map<std::string, std::string>> terminalTurns;
    // Agent id → turn ids whose attention event was sent, at most 256 per agent.
    std::map<std::string, std::set<std::string>> attentionSent;
    // Agent id ":" request id → Codex server requests awaiting the user's answer.
    std::map<std::string, codex::CodexServerRequest> pendingServerRequests;
    // Agent id ":" request id → the one answer in flight for a permission request.
    platform::SharedByKey<std::string, Map> permissionAnswers;
    // Agent id → sandbox policy of its new turns.
    std::map<std::string, Map> workspacePolicies;
    // Agent id → its own Codex retry state; the connection-wide one overrides every agent's.
    std::map<std::string, Map> recoveries;
    std::optional<Map> globalRecovery;
    // Codex thread id → preview text, at most 500, the least recently written dropped first.
    PreviewMemory previews;
    // Agents waiting for a title refresh, in the order they were queued, and their last refresh.
    std::vector<std::string> titleQueue;
    std::map<std::string, std::int64_t> lastTitleRefresh;
    // Agents whose creation, fork, rename, archive or deletion is under way, once for each.
    std::multiset<std::string> changesInFlight;
    // Codex thread id → the one read in flight of that thread.
    platform::SharedByKey<std::string, SharedThread> threadReads;

    void clear() { *this = LiveState(); }
    // Forgets everything of one agent (its deletion).
    void forgetAgent(const std::string& agentId);
};

} // namespace tolvane::session
