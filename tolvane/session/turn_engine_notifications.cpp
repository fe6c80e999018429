// Codex's notifications as agent state: status and active turn, live items, recoveries, titles,
// resolved server requests, and the connection's own notifications.
#include "tolvane/session/turn_engine.h"

#include "marquell/session_titles.h"
#include "tolvane/session/session_helpers.h"
#include "tolvane/session/session_service.h"
#include "tolvane/session/turn_engine_json.h"

namespace tolvane::session {

namespace json = platform::json;
using Map = json::object;
using namespace turn_detail;

namespace {

Map timelineChanged(const std::string& agentId) {
    return {
        {"agentId", agentId}, {"timestamp", now()}, {"event", Map{{"type", "timeline_changed"}}}};
}

Map reconnectingRecovery(std::int64_t attempt, const std::string& turnId) {
    return {{"state", "reconnecting"}, {"attempt", attempt}, {"turnId", turnId}};
}

// The thread a notification is about: `threadId`, else `thread.id`.
const json::string* threadOf(const Map& params) {
    if (!isNull(params, "threadId"))
        return platform::jsonString(params, "threadId");
    if (const json::object* thread = platform::jsonObject(params, "thread"))
        return platform::jsonString(*thread, "id");
    return nullptr;
}

// The turn a notification is about: `turnId`, else `turn.id`.
std::optional<std::string> turnOf(const Map& params) {
    if (auto turnId = textOf(params, "turnId"))
        return turnId;
    if (const json::object* turn = platform::jsonObject(params, "turn"))
        return textOf(*turn, "id");
    return std::nullopt;
}

// The field a delta grows on a live item of this type.
std::string_view grownField(std::string_view type) {
    if (type == "reasoning")
        return "summary";
    if (type == "commandExecution")
        return "aggregatedOutput";
    return "text";
}

std::string_view deltaItemType(std::string_view method) {
    if (method == "item/agentMessage/delta")
        return "agentMessage";
    if (method == "item/commandExecution/outputDelta")
        return "commandExecution";
    return "reasoning";
}

bool isDelta(std::string_view method) {
    return method == "item/agentMessage/delta" || method == "item/reasoning/summaryTextDelta" ||
           method == "item/reasoning/textDelta" || method == "item/commandExecution/outputDelta";
}

void grow(Map& item, std::string_view delta) {
    const json::string* type = platform::jsonString(item, "type");
    const std::string_view field = grownField(type ? std::string_view(*type) : "");
    const json::value* current = item.if_contains(field);
    std::string text;
    if (current && field == "summary" && current->is_array()) {
        bool first = true;
        for (const auto& part : current->get_array()) {
            if (!first)
                text += "\n";
            first = false;
            text += asText(&part);
        }
    } else if (current && !current->is_null()) {
        text = asText(current);
    }
    text += delta;
    if (field == "summary")
        item[field] = json::array{json::value(text)};
    else
        item[field] = text;
}

} // namespace

void TurnEngine::onNotification(const Map& notification) {
    SessionService& service = m_service;
    if (service.isClosed())
        return;
    const json::string* methodText = platform::jsonString(notification, "method");
    const std::string method = methodText ? std::string(*methodText) : std::string();
    const json::value* params = notification.if_contains("params");

    if (method == "runtime/disconnected") {
        onDisconnected();
        return;
    }
    if (method == "runtime/reconnecting" || method == "runtime/reconnected" ||
        method == "runtime/reconnect_failed") {
        onConnectionChange(method, params);
        return;
    }
    if (!params || !params->is_object())
        return;
    const Map& fields = params->get_object();
    const json::string* thread = threadOf(fields);
    if (!thread)
        return;
    const std::string agentId = service.agentOfThread(*thread).value_or(std::string());
    if (agentId.empty())
        return;
    Map& record = service.agent(agentId);
    auto& live = service.live();
    platform::setMember(record, "updatedAt", json::value(now()));

    const bool itemMethod = method.starts_with("item/");
    if (auto recovery = live.recoveries.find(agentId);
        recovery != live.recoveries.end() &&
        (method == "turn/started" || method == "turn/completed" || itemMethod)) {
        const std::optional<std::string> turnId = turnOf(fields);
        const json::string* retried = platform::jsonString(recovery->second, "turnId");
        if (turnId && retried && *retried == *turnId)
            live.recoveries.erase(recovery);
    }

    const std::optional<std::string> active = activeTurnId(record);
    auto ended = [&](const std::string& turnId) {
        auto turns = live.terminalTurns.find(agentId);
        return turns != live.terminalTurns.end() && turns->second.contains(turnId);
    };
    auto setItemTurn = [&](const std::string& itemId) {
        live.itemTurns[agentId + ":" + itemId] = asText(fields.if_contains("turnId"));
    };

    if (method == "error") {
        const std::optional<std::string> turnId = textOf(fields, "turnId");
        const auto willRetry = platform::jsonBool(fields, "willRetry");
        if (willRetry && *willRetry && turnId && (!active || *active == *turnId) &&
            !ended(*turnId)) {
            std::int64_t attempt = 1;
            if (auto previous = live.recoveries.find(agentId); previous != live.recoveries.end())
                attempt = platform::jsonInteger(previous->second, "attempt").value_or(0) + 1;
            live.recoveries[agentId] = reconnectingRecovery(attempt, *turnId);
        } else if (auto recovery = live.recoveries.find(agentId);
                   recovery != live.recoveries.end()) {
            const json::string* retried = platform::jsonString(recovery->second, "turnId");
            if (retried && turnId && *retried == *turnId)
                live.recoveries.erase(recovery);
        }
        service.changed(record);
        return;
    }
    if (method == "turn/started") {
        const json::object* turn = platform::jsonObject(fields, "turn");
        const std::optional<std::string> turnId = turn ? textOf(*turn, "id") : std::nullopt;
        if (!turnId || ended(*turnId))
            return;
        platform::setMember(record, "status", "running");
        platform::setMember(record, "activeTurn", activeTurnOf(*turnId));
    } else if (method == "turn/completed") {
        const json::object* turn = platform::jsonObject(fields, "turn");
        const std::optional<std::string> turnId = turn ? textOf(*turn, "id") : std::nullopt;
        const std::optional<std::string> status = turn ? textOf(*turn, "status") : std::nullopt;
        if (!turnId || !status || !isFinal(*status))
            return;
        rememberTerminalTurn(agentId, *turnId, *status);
        if (!active || *active == *turnId)
            endTurn(record, agentId, *turnId, *status);
    } else if (method == "item/started" || method == "item/completed") {
        const json::object* item = platform::jsonObject(fields, "item");
        const std::optional<std::string> itemId = item ? textOf(*item, "id") : std::nullopt;
        if (itemId) {
            live.liveItems[agentId][*itemId] = *item;
            setItemTurn(*itemId);
            if (method == "item/completed") {
                live.completedLiveKeys.insert(agentId + ":" + *itemId);
                receiveAsyncQuestion(agentId, *item);
            }
        }
    } else if (isDelta(method)) {
        const std::optional<std::string> itemId = textOf(fields, "itemId");
        const std::optional<std::string> delta = textOf(fields, "delta");
        if (itemId && delta) {
            auto& items = live.liveItems[agentId];
            Map* found = items.find(*itemId);
            if (!found)
                found = &items.insertOrAssign(
                    *itemId, Map{{"id", *itemId}, {"type", deltaItemType(method)}});
            grow(*found, *delta);
            setItemTurn(*itemId);
        }
    } else if (method == "turn/plan/updated") {
        const std::string itemId = "plan:" + asText(fields.if_contains("turnId"));
        Map plan{{"id", itemId}, {"type", "plan"}, {"plan", platform::jsonValue(fields, "plan")}};
        live.liveItems[agentId][itemId] = std::move(plan);
        setItemTurn(itemId);
    } else if (method == "thread/name/updated") {
        const json::value name = platform::jsonValue(fields, "threadName");
        if (!marquell::applyNativeSessionTitle(record, name))
            return;
        // A failed save is made good by the next one.
        platform::detach(service.store().save(), sessionLog, "saving the sessions");
    } else if (method == "serverRequest/resolved") {
        const std::string requestId = asText(fields.if_contains("requestId"));
        dropPending(agentId, requestId);
        service.emitEvent("agent_permission_resolved", resolvedPayload(agentId, requestId));
    }

    service.changed(service.agent(agentId));
    if (itemMethod)
        service.emitEvent("agent_stream", timelineChanged(agentId));
}

void TurnEngine::onConnectionChange(const std::string& method, const json::value* params) {
    SessionService& service = m_service;
    if (method == "runtime/reconnected") {
        service.live().globalRecovery.reset();
    } else {
        Map recovery;
        recovery["state"] = method == "runtime/reconnecting" ? "reconnecting" : "failed";
        if (params && params->is_object()) {
            const auto attempt = platform::jsonInteger(params->get_object(), "attempt");
            if (attempt && *attempt > 0)
                recovery["attempt"] = *attempt;
        }
        service.live().globalRecovery = std::move(recovery);
    }
    for (const auto& [id, record] : service.store().agents())
        service.changed(record);
}

void TurnEngine::onDisconnected() {
    SessionService& service = m_service;
    auto& live = service.live();
    live.resumedAgents.clear();
    live.workspacePolicies.clear();
    live.recoveries.clear();
    // Codex forgets its own requests with the connection; the asynchronous questions are the
    // service's and stay answerable.
    std::vector<std::pair<std::string, std::string>> dropped;
    for (auto entry = live.pendingServerRequests.begin();
         entry != live.pendingServerRequests.end();) {
        if (entry->second.method == asyncQuestionMethod)
            ++entry;
        else
            entry = live.pendingServerRequests.erase(entry);
    }
    for (auto& [id, record] : service.store().agents()) {
        const json::string* status = platform::jsonString(record, "status");
        if (status && *status == "running")
            platform::setMember(record, "status", "error");
        json::array kept;
        if (const json::array* pending = platform::jsonArray(record, "pendingPermissions")) {
            for (const auto& entry : *pending) {
                const json::string* requestId =
                    entry.is_object() ? platform::jsonString(entry.get_object(), "id") : nullptr;
                const std::string key = id + ":" + (requestId ? std::string(*requestId) : "");
                if (requestId && live.pendingServerRequests.contains(key))
                    kept.push_back(entry);
                else if (requestId)
                    dropped.emplace_back(id, std::string(*requestId));
            }
        }
        platform::setMember(record, "pendingPermissions", std::move(kept));
        platform::setMember(record, "activeTurn", nullptr);
        service.changed(record);
    }
    for (const auto& [agentId, requestId] : dropped)
        service.emitEvent("agent_permission_resolved", resolvedPayload(agentId, requestId));
}

} // namespace tolvane::session
