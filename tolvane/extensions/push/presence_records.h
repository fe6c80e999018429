#pragma once

#include "platform/json.h"
#include "tolvane/extensions/notification_plan.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tolvane::extensions::push {

// What each phone last said of itself in its "client_heartbeat": whether the app is in front,
// which agent it shows and when its user last did something. Kept in memory only, one record per
// client id, in the order the client ids were first heard. The notification plan of an attention
// event is read from these records. Everything here is synchronous and never fails.
class PresenceRecords {
public:
    using ClientAuthorized = std::function<bool(std::string_view clientId)>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr std::size_t maxClients = 4096;
    // A phone that did nothing for longer than this is taken as away.
    static constexpr std::int64_t activeWindowMs = 180'000;

    // `isClientAuthorized` is the device registry's; a failing call counts as not authorized.
    // `clock` is the system clock when empty.
    explicit PresenceRecords(ClientAuthorized isClientAuthorized, Clock clock = {});

    // Records the heartbeat's `appVisible` (only true counts), `focusedAgentId` (text or none) and
    // `lastActivityAt` (ISO-8601 text; a future time counts as now), replacing the client's
    // earlier record in its place. Ignored when `lastActivityAt` does not parse, or when a new
    // client would be the 4,097th.
    void heartbeat(const std::string& clientId, const platform::json::object& message);

    // Forgets the client's record; heard again, the client goes to the end of the order.
    void disconnect(const std::string& clientId);

    // The plan for an attention event of `agentId`. Among the authorized, visible phones active
    // within `activeWindowMs` (exactly that long ago still counts): one that shows the agent
    // means nobody is told and nothing is pushed; otherwise the one with the latest activity
    // (on equal times the one heard first) gets the in-app notice and nothing is pushed; with
    // none of them, a push goes out when `pushWanted`.
    NotificationPlan plan(std::string_view agentId, bool pushWanted) const;

    void clear();

    std::size_t size() const { return m_order.size(); }

private:
    struct Presence {
        bool appVisible = false;
        std::optional<std::string> focusedAgentId;
        std::int64_t lastActivityAt = 0;
    };
    struct Entry {
        std::string clientId;
        Presence presence;
    };

    std::int64_t nowMs() const;
    bool authorized(const std::string& clientId) const;

    ClientAuthorized m_isClientAuthorized;
    Clock m_clock;
    std::list<Entry> m_order;
    std::unordered_map<std::string, std::list<Entry>::iterator> m_byClient;
};

} // namespace tolvane::extensions::push
