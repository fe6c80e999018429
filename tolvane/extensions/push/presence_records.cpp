/*
 * Keeps the latest heartbeat of each client and decides from these records who is told of an
 * event. A list holds the records in the order the clients were first heard, and a map from client
 * id to list position finds them; both change together. Authorization is asked when a plan is
 * made, not when a heartbeat is stored, so a client that loses it stops counting at once.
 */
#include "tolvane/extensions/push/presence_records.h"

#include <QDateTime>
#include <QString>

#include <algorithm>

namespace tolvane::extensions::push {

namespace {

namespace json = platform::json;

// Gives milliseconds since the epoch, or none for text that is no date. Text without an offset is
// read as local time, as Qt does.
std::optional<std::int64_t> parseTimeMs(const json::string& text) {
    const QString raw = QString::fromUtf8(text.data(), qsizetype(text.size()));
    QDateTime time = QDateTime::fromString(raw, Qt::ISODateWithMs);
    if (!time.isValid())
        time = QDateTime::fromString(raw, Qt::ISODate);
    if (!time.isValid())
        return std::nullopt;
    return time.toMSecsSinceEpoch();
}

} // namespace

PresenceRecords::PresenceRecords(ClientAuthorized isClientAuthorized, Clock clock)
    : m_isClientAuthorized(std::move(isClientAuthorized))
    , m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

std::int64_t PresenceRecords::nowMs() const {
    using namespace std::chrono;
    return floor<milliseconds>(m_clock().time_since_epoch()).count();
}

// Without a callback nobody is authorized, so every plan falls through to `pushWanted`.
bool PresenceRecords::authorized(const std::string& clientId) const {
    if (!m_isClientAuthorized)
        return false;
    try {
        return m_isClientAuthorized(clientId);
    } catch (...) {
        return false;
    }
}

void PresenceRecords::heartbeat(const std::string& clientId, const json::object& message) {
    const json::string* lastActivityText = platform::jsonString(message, "lastActivityAt");
    const std::optional<std::int64_t> lastActivity =
        lastActivityText ? parseTimeMs(*lastActivityText) : std::nullopt;
    if (!lastActivity)
        return;
    const auto found = m_byClient.find(clientId);
    // The limit stops only new clients; known ones can still update their record when it is full.
    if (found == m_byClient.end() && m_order.size() >= maxClients)
        return;

    Presence presence;
    presence.appVisible = platform::jsonBool(message, "appVisible").value_or(false);
    if (const json::string* focused = platform::jsonString(message, "focusedAgentId"))
        presence.focusedAgentId = std::string(*focused);
    // A phone's clock ahead of ours must not keep it "active" for longer than the window.
    presence.lastActivityAt = std::min(nowMs(), *lastActivity);

    // Assigning in place keeps the client's position, which decides ties in plan.
    if (found != m_byClient.end()) {
        found->second->presence = std::move(presence);
        return;
    }
    m_order.push_back(Entry{clientId, std::move(presence)});
    // List iterators stay valid while other entries come and go, so the map can hold them.
    m_byClient.emplace(clientId, std::prev(m_order.end()));
}

void PresenceRecords::disconnect(const std::string& clientId) {
    const auto found = m_byClient.find(clientId);
    if (found == m_byClient.end())
        return;
    // The list entry goes first, because its iterator is read from the map entry.
    m_order.erase(found->second);
    m_byClient.erase(found);
}

NotificationPlan PresenceRecords::plan(std::string_view agentId, bool pushWanted) const {
    const std::int64_t now = nowMs();
    const Entry* choice = nullptr;
    for (const Entry& entry : m_order) {
        const Presence& presence = entry.presence;
        // Activity 180,000 ms ago still counts; 180,001 ms ago does not.
        if (!authorized(entry.clientId) || !presence.appVisible ||
            now - presence.lastActivityAt > activeWindowMs)
            continue;
        // Returns at once, even if an earlier client was already chosen.
        if (presence.focusedAgentId && *presence.focusedAgentId == agentId)
            return NotificationPlan{.inAppClientId = std::nullopt, .push = false};
        // Strictly later, so on equal times the earlier entry stays chosen.
        if (!choice || presence.lastActivityAt > choice->presence.lastActivityAt)
            choice = &entry;
    }
    if (choice)
        return NotificationPlan{.inAppClientId = choice->clientId, .push = false};
    return NotificationPlan{.inAppClientId = std::nullopt, .push = pushWanted};
}

void PresenceRecords::clear() {
    m_byClient.clear();
    m_order.clear();
}

} // namespace tolvane::extensions::push
