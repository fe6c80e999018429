/*
 * Reads attention events out of JSON maps and keeps the notification plan made for each delivered
 * event object while that object lives. planDelivered is the path that stores; planOf and
 * transform look in the same entries but add none. Handlers therefore share one plan only if
 * planDelivered ran first for that very object, otherwise the planner is asked afresh. Nothing
 * here locks, so calls must not overlap between threads.
 */
#include "tolvane/extensions/event_plans.h"

#include <algorithm>

namespace tolvane::extensions {

namespace {

namespace json = platform::json;

constexpr std::string_view attentionType = "agent_attention_required";

bool isAttentionType(const json::object& event) {
    const json::string* type = platform::jsonString(event, "type");
    return type && *type == attentionType;
}

} // namespace

std::optional<AttentionEvent> readAttentionEvent(const json::object& event) {
    if (!isAttentionType(event))
        return std::nullopt;
    const json::object* payload = platform::jsonObject(event, "payload");
    if (!payload)
        return std::nullopt;
    const json::string* agentId = platform::jsonString(*payload, "agentId");
    const json::string* reason = platform::jsonString(*payload, "reason");
    if (!agentId || !reason)
        return std::nullopt;
    return AttentionEvent{std::string(*agentId), std::string(*reason)};
}

bool isNotifiedReason(std::string_view reason) {
    return reason == "finished" || reason == "permission" || reason == "error";
}

EventPlans::EventPlans(Planner planner)
    : m_planner(std::move(planner)) {}

const EventPlans::Entry* EventPlans::find(const Event& event) const {
    // A living entry at this address is this very object: two living objects never share one.
    for (const Entry& entry : m_entries) {
        // planOf does not prune before it looks, so dead entries can still be listed here; the
        // expiry test keeps a reused address from matching one.
        if (entry.address == &event && !entry.event.expired())
            return &entry;
    }
    return nullptr;
}

void EventPlans::prune() {
    std::erase_if(m_entries, [](const Entry& entry) { return entry.event.expired(); });
}

std::optional<NotificationPlan>
EventPlans::planDelivered(const std::shared_ptr<const Event>& event) {
    prune();
    if (!event)
        return std::nullopt;
    // The entry points into m_entries, which a later push_back may move, so its plan is copied out
    // at once.
    if (const Entry* entry = find(*event))
        return entry->plan;
    const std::optional<AttentionEvent> attention = readAttentionEvent(*event);
    if (!attention)
        return std::nullopt;
    NotificationPlan plan = m_planner(attention->agentId, attention->reason);
    // Stored after the planner has returned, so a planner that throws leaves no entry behind.
    m_entries.push_back(Entry{.event = event, .address = event.get(), .plan = plan});
    return plan;
}

std::optional<NotificationPlan> EventPlans::planOf(const Event& event) {
    if (const Entry* entry = find(event))
        return entry->plan;
    const std::optional<AttentionEvent> attention = readAttentionEvent(event);
    if (!attention)
        return std::nullopt;
    return m_planner(attention->agentId, attention->reason);
}

std::optional<EventPlans::Event> EventPlans::transform(const Event& event,
                                                       std::string_view clientId, bool closed) {
    // Tests the type alone: an attention event with an unusable payload still gets a copy, with
    // shouldNotify false.
    if (!isAttentionType(event))
        return std::nullopt;
    bool shouldNotify = false;
    if (!closed) {
        const std::optional<AttentionEvent> attention = readAttentionEvent(event);
        if (attention && isNotifiedReason(attention->reason)) {
            const std::optional<NotificationPlan> plan = planOf(event);
            // A plan naming client "a" gives true for "a" and false for "b"; a plan naming no
            // client gives false for both.
            shouldNotify = plan && plan->inAppClientId && *plan->inAppClientId == clientId;
        }
    }
    Event copy = event;
    const json::object* payload = platform::jsonObject(event, "payload");
    json::object payloadCopy = payload ? *payload : json::object();
    platform::setMember(payloadCopy, "shouldNotify", shouldNotify);
    platform::setMember(copy, "payload", std::move(payloadCopy));
    return copy;
}

std::size_t EventPlans::size() {
    prune();
    return m_entries.size();
}

} // namespace tolvane::extensions
