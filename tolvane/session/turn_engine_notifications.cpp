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

// Carries no item content: it only signals that the agent's timeline moved.
Map timelineChanged(const std::string& agentId) {
    return {
        {"agentId", agentId}, {"timestamp", now()}, {"event", Map{{"type", "timeline_changed"}}}};
}

// The turn id is kept so that `settleRecovery` and `onTurnError` can tell whether later news
// concerns the turn being retried.
Map reconnectingRecovery(std::int64_t attempt, const std::string& turnId) {
    return {{"state", "reconnecting"}, {"attempt", attempt}, {"turnId", turnId}};
}

// The thread a notification is about: `threadId`, else `thread.id`.
const json::string* threadOf(const Map& params) {
    // A `threadId` that has a value but is not text ends the search with null; `thread.id` is not
    // tried then.
    if (platform::hasValue(params, "threadId"))
        return platform::jsonString(params, "threadId");
    if (const json::object* thread = platform::jsonObject(params, "thread"))
        return platform::jsonString(*thread, "id");
    return nullptr;
}

// The turn a notification is about: `turnId`, else `turn.id`.
std::optional<std::string> turnOf(const Map& params) {
    // Unlike in `threadOf`, a `turnId` that is not text still falls through to `turn.id`.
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
    // Also the answer for an item without a type, which `grow` passes as an empty string.
    return "text";
}

// Expects a method that `isDelta` accepts; both reasoning deltas reach the last return. The type
// chosen here later picks the field in `grownField`: "item/commandExecution/outputDelta" gives
// "commandExecution", whose output grows in "aggregatedOutput".
std::string_view deltaItemType(std::string_view method) {
    if (method == "item/agentMessage/delta")
        return "agentMessage";
    if (method == "item/commandExecution/outputDelta")
        return "commandExecution";
    return "reasoning";
}

// Codex's word on a thread's start, fork, archive or unarchive, which only this service's own
// calls cause: the change tells the phones itself once its save holds, and an undone one (whose
// unarchive Codex reports after the change has ended) tells them nothing.
bool reportsOwnChange(std::string_view method) {
    return method == "thread/started" || method == "thread/archived" ||
           method == "thread/unarchived";
}

bool isDelta(std::string_view method) {
    return method == "item/agentMessage/delta" || method == "item/reasoning/summaryTextDelta" ||
           method == "item/reasoning/textDelta" || method == "item/commandExecution/outputDelta";
}

// Rebuilds the field as one text and appends the delta. A summary array is joined with line breaks
// and stored back as a single part, so ["a", "b"] with the delta "c" becomes ["a\nbc"], and the
// next delta continues that part. A missing or null field starts from empty text.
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

// Filters first, then applies: the connection's own notifications and those about this service's
// changes end early, and the rest need an agent. The handlers only alter state and report whether
// it changed; telling the phones is left to the end, so they see the finished record.
void TurnEngine::onNotification(const Map& notification) {
    SessionService& service = m_service;
    if (service.isClosed())
        return;
    const json::string* methodText = platform::jsonString(notification, "method");
    std::string method = methodText ? std::string(*methodText) : std::string();
    const json::value* params = notification.if_contains("params");
    // The runtime check acts as well as tests, and must come before the thread lookup: these
    // notifications concern the connection, and `aboutAgent` drops whatever names no known thread.
    if (onRuntimeNotification(method, params) || reportsOwnChange(method))
        return;
    std::optional<AgentNotification> about = aboutAgent(std::move(method), params);
    // Codex tells of the agent's own creation, fork, rename, archive or deletion: the change
    // announces itself once its save holds, and leaves the record as an undone change found it.
    if (!about || service.changeInFlight(about->agentId))
        return;
    // Set before the handler runs, so the time moves even when the handler reports no change and
    // nothing is announced.
    platform::setMember(service.agent(about->agentId), "updatedAt", json::value(now()));
    settleRecovery(*about);
    // Taken before the handler runs, because `onTurnStarted` and `endTurn` overwrite the record's
    // active turn while the handlers must compare with the turn that was active on arrival.
    about->active = activeTurnId(service.agent(about->agentId));
    if (!applyNotification(*about))
        return;
    service.changed(service.agent(about->agentId));
    if (about->method.starts_with("item/"))
        service.emitEvent("agent_stream", timelineChanged(about->agentId));
}

bool TurnEngine::onRuntimeNotification(const std::string& method, const json::value* params) {
    if (method == "runtime/disconnected") {
        onDisconnected();
        return true;
    }
    if (method == "runtime/reconnecting" || method == "runtime/reconnected" ||
        method == "runtime/reconnect_failed") {
        onConnectionChange(method, params);
        return true;
    }
    return false;
}

std::optional<TurnEngine::AgentNotification>
TurnEngine::aboutAgent(std::string method, const json::value* params) const {
    if (!params || !params->is_object())
        return std::nullopt;
    // The result keeps a reference to these fields, so it must not outlive the notification. The
    // handlers use it synchronously, within `onNotification`.
    const Map& fields = params->get_object();
    const json::string* thread = threadOf(fields);
    if (!thread)
        return std::nullopt;
    std::string agentId = m_service.agentOfThread(*thread).value_or(std::string());
    if (agentId.empty())
        return std::nullopt;
    // `active` stays empty here; `onNotification` fills it in before any handler reads it.
    return AgentNotification{std::move(method), std::move(agentId), fields, std::nullopt};
}

// Any sign of the retried turn, in either direction, ends the agent's reconnecting state.
void TurnEngine::settleRecovery(const AgentNotification& about) {
    auto& recoveries = m_service.live().recoveries;
    auto recovery = recoveries.find(about.agentId);
    // An "error" is not among these signs: it may announce another retry, and clearing the state
    // here would restart the attempt count that `onTurnError` continues.
    if (recovery == recoveries.end() ||
        (about.method != "turn/started" && about.method != "turn/completed" &&
         !about.method.starts_with("item/")))
        return;
    const std::optional<std::string> turnId = turnOf(about.fields);
    const json::string* retried = platform::jsonString(recovery->second, "turnId");
    // News of another turn leaves the state alone: with "t1" being retried, a "turn/started" for
    // "t1" clears it and an item of "t2" does not.
    if (turnId && retried && *retried == *turnId)
        recoveries.erase(recovery);
}

bool TurnEngine::applyNotification(const AgentNotification& about) {
    const std::string& method = about.method;
    if (method == "error")
        onTurnError(about);
    else if (method == "turn/started")
        return onTurnStarted(about);
    else if (method == "turn/completed")
        return onTurnCompleted(about);
    else if (method == "item/started" || method == "item/completed")
        onItem(about);
    else if (isDelta(method))
        onDelta(about);
    else if (method == "turn/plan/updated")
        onPlan(about);
    else if (method == "thread/name/updated")
        return onThreadName(about);
    else if (method == "serverRequest/resolved")
        onRequestResolved(about);
    // Methods without a handler arrive here too and count as a change, since `updatedAt` has
    // already moved.
    return true;
}

// Touches only the reconnecting state. The turn itself ends through "turn/completed", so the
// record's status and active turn stay as they are.
void TurnEngine::onTurnError(const AgentNotification& about) {
    auto& live = m_service.live();
    const std::optional<std::string> turnId = textOf(about.fields, "turnId");
    const auto willRetry = platform::jsonBool(about.fields, "willRetry");
    // A retry counts only for the active turn, or when none is active, and not for a turn already
    // ended: a late notice would otherwise show a finished turn as reconnecting. A notice refused
    // here can still clear a matching state in the branch below.
    if (willRetry && *willRetry && turnId && (!about.active || *about.active == *turnId) &&
        !turnEnded(about.agentId, *turnId)) {
        std::int64_t attempt = 1;
        // Two retry errors in a row give attempts 1 and 2. If the turn shows a sign of life
        // between them, `settleRecovery` removes the entry and the second error starts at 1 again.
        if (auto previous = live.recoveries.find(about.agentId); previous != live.recoveries.end())
            attempt = platform::jsonInteger(previous->second, "attempt").value_or(0) + 1;
        live.recoveries[about.agentId] = reconnectingRecovery(attempt, *turnId);
    } else if (auto recovery = live.recoveries.find(about.agentId);
               recovery != live.recoveries.end()) {
        const json::string* retried = platform::jsonString(recovery->second, "turnId");
        if (retried && turnId && *retried == *turnId)
            live.recoveries.erase(recovery);
    }
}

bool TurnEngine::onTurnStarted(const AgentNotification& about) {
    const json::object* turn = platform::jsonObject(about.fields, "turn");
    const std::optional<std::string> turnId = turn ? textOf(*turn, "id") : std::nullopt;
    // A start that arrives after its turn's completion must be ignored, or the agent would go back
    // to running with a turn that has already ended.
    if (!turnId || turnEnded(about.agentId, *turnId))
        return false;
    Map& record = m_service.agent(about.agentId);
    platform::setMember(record, "status", "running");
    platform::setMember(record, "activeTurn", activeTurnOf(*turnId));
    return true;
}

bool TurnEngine::onTurnCompleted(const AgentNotification& about) {
    const json::object* turn = platform::jsonObject(about.fields, "turn");
    const std::optional<std::string> turnId = turn ? textOf(*turn, "id") : std::nullopt;
    const std::optional<std::string> status = turn ? textOf(*turn, "status") : std::nullopt;
    if (!turnId || !status || !isFinal(*status))
        return false;
    // Recorded even when another turn is active, and before the agent is touched, so that a late
    // "turn/started" for this turn is refused.
    rememberTerminalTurn(about.agentId, *turnId, *status);
    // With no active turn known, the completion still settles the agent. When "t2" is active and
    // "t1" completes, "t1" is only remembered: "t2" keeps running and no attention is sent.
    if (!about.active || *about.active == *turnId)
        endTurn(m_service.agent(about.agentId), about.agentId, *turnId, *status);
    return true;
}

void TurnEngine::onItem(const AgentNotification& about) {
    const json::object* item = platform::jsonObject(about.fields, "item");
    const std::optional<std::string> itemId = item ? textOf(*item, "id") : std::nullopt;
    if (!itemId)
        return;
    auto& live = m_service.live();
    // The whole item replaces what was stored, including any text the deltas had grown, so Codex's
    // own version wins.
    live.liveItems[about.agentId][*itemId] = *item;
    rememberItemTurn(about, *itemId);
    if (about.method == "item/completed") {
        // Agent id ":" item id, the same key form that `rememberItemTurn` uses. An item that has
        // only started does not get this far, so its question is not raised yet.
        live.completedLiveKeys.insert(about.agentId + ":" + *itemId);
        receiveAsyncQuestion(about.agentId, *item);
    }
}

void TurnEngine::onDelta(const AgentNotification& about) {
    const std::optional<std::string> itemId = textOf(about.fields, "itemId");
    const std::optional<std::string> delta = textOf(about.fields, "delta");
    if (!itemId || !delta)
        return;
    auto& items = m_service.live().liveItems[about.agentId];
    Map* found = items.find(*itemId);
    // A delta can precede its item. The stub needs the type, because `grow` chooses the field by
    // it; a later "item/started" or "item/completed" replaces the stub.
    if (!found)
        found = &items.insertOrAssign(*itemId,
                                      Map{{"id", *itemId}, {"type", deltaItemType(about.method)}});
    grow(*found, *delta);
    rememberItemTurn(about, *itemId);
}

void TurnEngine::onPlan(const AgentNotification& about) {
    // One id for each turn, such as "plan:t1", so every update replaces the turn's previous plan
    // instead of adding another item.
    const std::string itemId = "plan:" + asText(about.fields.if_contains("turnId"));
    Map plan{{"id", itemId}, {"type", "plan"}, {"plan", platform::jsonValue(about.fields, "plan")}};
    m_service.live().liveItems[about.agentId][itemId] = std::move(plan);
    rememberItemTurn(about, itemId);
}

bool TurnEngine::onThreadName(const AgentNotification& about) {
    const json::value name = platform::jsonValue(about.fields, "threadName");
    // False from the title helper means no save and no announcement.
    if (!marquell::applyNativeSessionTitle(m_service.agent(about.agentId), name))
        return false;
    // A failed save is made good by the next one.
    platform::detach(m_service.store().save(), sessionLog, "saving the sessions");
    return true;
}

void TurnEngine::onRequestResolved(const AgentNotification& about) {
    // Converted with `asText` rather than read with `textOf`, because JSON-RPC ids may be numbers
    // as well as strings.
    const std::string requestId = asText(about.fields.if_contains("requestId"));
    // The result is ignored on purpose of the flow below: the resolved event goes out whether or
    // not the request was still pending here.
    dropPending(about.agentId, requestId);
    m_service.emitEvent("agent_permission_resolved", resolvedPayload(about.agentId, requestId));
}

bool TurnEngine::turnEnded(const std::string& agentId, const std::string& turnId) const {
    const auto& terminalTurns = m_service.live().terminalTurns;
    // A lookup with `find` adds no empty entry for an unknown agent. Turns already pushed out of
    // the bounded memory count as not ended.
    auto turns = terminalTurns.find(agentId);
    return turns != terminalTurns.end() && turns->second.contains(turnId);
}

void TurnEngine::rememberItemTurn(const AgentNotification& about, const std::string& itemId) {
    m_service.live().itemTurns[about.agentId + ":" + itemId] =
        asText(about.fields.if_contains("turnId"));
}

void TurnEngine::onConnectionChange(const std::string& method, const json::value* params) {
    SessionService& service = m_service;
    if (method == "runtime/reconnected") {
        service.live().globalRecovery.reset();
    } else {
        // Built afresh each time, so an attempt number from an earlier notification does not
        // linger. The number is left out when it is missing, zero or negative: attempt 2 gives
        // {"state": "reconnecting", "attempt": 2}.
        Map recovery;
        recovery["state"] = method == "runtime/reconnecting" ? "reconnecting" : "failed";
        if (params && params->is_object()) {
            const auto attempt = platform::jsonInteger(params->get_object(), "attempt");
            if (attempt && *attempt > 0)
                recovery["attempt"] = *attempt;
        }
        service.live().globalRecovery = std::move(recovery);
    }
    // This recovery belongs to the whole service, so every agent is announced although no record
    // was altered.
    for (const auto& [id, record] : service.store().agents())
        service.changed(record);
}

// The order matters: pending requests are thinned out first, because the loop over the agents
// keeps just the permissions whose request survived. Running turns are not remembered as ended, so
// a completion that arrives after a reconnect is still applied.
void TurnEngine::onDisconnected() {
    SessionService& service = m_service;
    auto& live = service.live();
    live.resumedAgents.clear();
    live.workspacePolicies.clear();
    // Only the retry states of single agents go; `globalRecovery` is left to `onConnectionChange`.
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
        // Other statuses stay, so an idle agent does not turn into a failed one.
        if (status && *status == "running")
            platform::setMember(record, "status", "error");
        json::array kept;
        if (const json::array* pending = platform::jsonArray(record, "pendingPermissions")) {
            for (const auto& entry : *pending) {
                const json::string* requestId =
                    entry.is_object() ? platform::jsonString(entry.get_object(), "id") : nullptr;
                // The key form of the pending requests: agent "a1" with request "7" gives "a1:7".
                // A record without a text id matches nothing and is dropped without an event.
                const std::string key = id + ":" + (requestId ? std::string(*requestId) : "");
                if (requestId && live.pendingServerRequests.contains(key))
                    kept.push_back(entry);
                else if (requestId)
                    dropped.emplace_back(id, std::string(*requestId));
            }
        }
        // Must follow the loop, since `pending` points into the value replaced here. An agent
        // without a list gets an empty one.
        platform::setMember(record, "pendingPermissions", std::move(kept));
        platform::setMember(record, "activeTurn", nullptr);
        service.changed(record);
    }
    // Sent after all records are updated, so a listener that looks at any agent no longer finds
    // the dropped requests.
    for (const auto& [agentId, requestId] : dropped)
        service.emitEvent("agent_permission_resolved", resolvedPayload(agentId, requestId));
}

} // namespace tolvane::session
