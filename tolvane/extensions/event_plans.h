#pragma once

#include "platform/json.h"
#include "tolvane/extensions/notification_plan.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::extensions {

// The agent and reason of an "agent_attention_required" event whose payload is a map carrying
// both as text; none for every other event.
struct AttentionEvent {
    std::string agentId;
    std::string reason;
};
std::optional<AttentionEvent> readAttentionEvent(const platform::json::object& event);

// Whether a reason of an attention event is one a phone is told of: "finished", "permission",
// "error".
bool isNotifiedReason(std::string_view reason);

// One notification plan per attention event, shared by everyone who handles that event: the
// extensions' own listener, which pushes when the plan says so, and the relay host, which
// transforms the event once for each connection. The plan is computed once, so a heartbeat
// arriving in between cannot give two phones the notice, or a notice and a push.
//
// Events are plain maps, copied by whoever keeps them; what identifies one delivered event is the
// object that the event stream hands to all its listeners. The plan is kept for that object as
// long as it lives (the stream drops it once the last listener ran) and is never found again for
// a later event, even one of the same content at the same address: an entry holds the object
// weakly and matches only while it still lives. The extensions listen before the relay host
// exists, so their listener sees each event first and stores its plan.
class EventPlans {
public:
    using Event = platform::json::object;
    using Planner =
        std::function<NotificationPlan(const std::string& agentId, const std::string& reason)>;

    explicit EventPlans(Planner planner);

    // The plan of an event as the stream delivered it: the one stored for this object, else
    // computed now and stored for as long as the object lives. None for a non-attention event.
    std::optional<NotificationPlan> planDelivered(const std::shared_ptr<const Event>& event);

    // The plan of this event object: the one stored for it, else computed now (not stored: an
    // event that was not delivered through the stream has no lifetime to follow).
    std::optional<NotificationPlan> planOf(const Event& event);

    // What one client's connections get. None for every event other than an attention event: it
    // goes out as it is. For an attention event, a copy whose payload (a copy of the event's, an
    // empty map when that is not a map) carries `shouldNotify`: true only when not `closed`, the
    // reason is one a phone is told of and the event's plan gives this client the notice. The
    // event passed in is left unchanged.
    std::optional<Event> transform(const Event& event, std::string_view clientId, bool closed);

    // Plans held for events that still live.
    std::size_t size();

private:
    struct Entry {
        std::weak_ptr<const Event> event;
        const Event* address = nullptr;
        NotificationPlan plan;
    };

    const Entry* find(const Event& event) const;
    void prune();

    Planner m_planner;
    // Only the events of one delivery pass live at once: a short list.
    std::vector<Entry> m_entries;
};

} // namespace tolvane::extensions
