/*
 * Collects the events a service broadcasts, so that a test can check them afterwards. The
 * constructor subscribes at once, and each event is appended as a copy to one vector. The readers
 * return that vector itself, or build lists of type names or payloads from it. The destructor
 * cancels the subscription.
 */
#pragma once

#include "platform/async/broadcast_stream.h"
#include "tolvane/session/session_service.h"

#include <string>
#include <string_view>
#include <vector>

namespace session_testing {

// Every event the service emits, in order.
class EventLog {
public:
    explicit EventLog(tolvane::session::SessionService& service)
        : m_subscription(service.events().listen(
              [this](const platform::json::object& event) { m_events.push_back(event); })) {}
    ~EventLog() { m_subscription.cancel(); }
    // The listener holds this, so a copied log would receive nothing itself.
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // A reference to an element may dangle once another event arrives and the vector grows.
    const std::vector<platform::json::object>& all() const { return m_events; }
    std::vector<std::string> types() const {
        std::vector<std::string> types;
        for (const auto& event : m_events)
            types.emplace_back(event.at("type").as_string());
        return types;
    }
    // The payloads of the events of one type, in order.
    std::vector<platform::json::object> payloads(std::string_view type) const {
        std::vector<platform::json::object> found;
        for (const auto& event : m_events)
            if (event.at("type").as_string() == type)
                found.push_back(event.at("payload").as_object());
        return found;
    }
    // Keeps the subscription, so later events are still recorded.
    void clear() { m_events.clear(); }

private:
    platform::Subscription m_subscription;
    std::vector<platform::json::object> m_events;
};

} // namespace session_testing
