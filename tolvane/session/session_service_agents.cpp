// Agent records as clients see them: projection, read-only rules, rename, archive and delete.
#include "tolvane/session/session_service.h"

#include "platform/async/failures.h"
#include "platform/text.h"
#include "tolvane/session/archived_threads.h"
#include "tolvane/session/history_reader.h"
#include "tolvane/session/session_helpers.h"
#include "tolvane/session/turn_engine.h"

#include <algorithm>
#include <functional>

namespace tolvane::session {

namespace json = platform::json;
using Map = SessionService::Map;

namespace {

// Ids that begin with this prefix name a Codex thread directly. What follows the prefix is the
// thread id, so "codex-local:abc" stands for thread "abc".
constexpr std::string_view nativePrefix = "codex-local:";
// Counted in UTF-16 units, not bytes or characters: a character outside the basic plane takes two,
// so 250 such emoji just fit and one more letter is refused.
constexpr std::size_t maxNameUnits = 500;

// A missing flag reads the same as a false one, so records need not carry flags that are off.
bool flag(const Map& record, std::string_view key) {
    auto value = platform::jsonBool(record, key);
    return value && *value;
}

Map threadParams(std::string threadId) {
    return {{"threadId", std::move(threadId)}};
}

Map renameParams(std::string threadId, std::string name) {
    return {{"threadId", std::move(threadId)}, {"name", std::move(name)}};
}

Map agentIdPayload(const std::string& agentId) {
    return {{"agentId", agentId}};
}

Map importedAnswer(const std::string& agentId) {
    return {{"importedAgentId", agentId}};
}

Map agentAnswer(Map agent) {
    return {{"agent", std::move(agent)}};
}

Map acceptedAnswer() {
    return {{"accepted", true}};
}

// Asks Codex to change the agent's thread. A thread Codex no longer knows has nothing left to
// change, so its refusal counts as done and the agent's own record carries the change.
QCoro::Task<> changeThread(SessionService& service, std::string agentId, std::string method,
                           Map params) {
    // Only Codex's own refusals are looked at here. Any other failure passes straight through, and
    // the caller then leaves the record as it was.
    try {
        auto call = callOnAgentThread(service, agentId, std::move(method), std::move(params));
        co_await std::move(call);
    } catch (const codex::CodexRpcException& error) {
        // The record is looked up again because it may have gone during the call; in that case
        // agent_not_found is thrown in place of the Codex error.
        if (!codexForgotThread(error, service.agent(agentId)))
            throw;
    }
}

// Saves a change made after Codex archived the agent's thread. When the change is undone, Codex
// takes its archive back before the failure is answered, so that Codex, the record and the next
// start agree; where it cannot, the agent's next change unarchives the thread first.
QCoro::Task<> saveArchived(SessionService& service, std::string threadId,
                           std::function<void()> undo) {
    // The failure is taken as a value because a coroutine cannot await inside a catch handler, and
    // taking back the archive needs an await.
    auto saving = platform::failureOf(service.saveOrUndo(std::move(undo)));
    const platform::Failure failure = co_await std::move(saving);
    if (!failure)
        co_return;
    // Reached only after the save failed and the undo ran. The save's failure is kept aside and
    // thrown last, so the caller hears of that one.
    co_await unarchiveThread(service, std::move(threadId));
    std::rethrow_exception(failure.error);
}

} // namespace

// The result points into the record, so it must not be used after the record is changed or erased.
const json::string* SessionService::threadHandle(const Map& record) {
    const json::object* persistence = platform::jsonObject(record, "persistence");
    return persistence ? platform::jsonString(*persistence, "nativeHandle") : nullptr;
}

std::string SessionService::threadId(const Map& record) {
    const json::string* handle = threadHandle(record);
    if (!handle)
        throw malformedValue("agent record without a thread id");
    return std::string(*handle);
}

// Walks all agents in store order, so when two share a thread the earlier one wins. Archived
// agents count too, and records without a thread id are passed over rather than failing.
std::optional<std::string> SessionService::agentOfThread(std::string_view thread) const {
    for (const auto& [id, record] : m_store->agents()) {
        const json::string* handle = threadHandle(record);
        if (handle && *handle == thread)
            return id;
    }
    return std::nullopt;
}

void SessionService::queueTitleRefresh(const std::string& agentId) {
    // Called only for its failure: an unknown agent is reported even after close, when nothing is
    // queued any more.
    agent(agentId);
    if (!m_closed)
        m_history->queueTitleRefresh(agentId);
}

// The reference points into the store. Look the agent up again after every co_await, since a
// deletion may have run meanwhile.
Map& SessionService::agent(const std::string& agentId) {
    Map* record = m_store->agents().find(agentId);
    if (!record)
        throw RuntimeException("agent_not_found");
    return *record;
}

SessionService::ActivityRows SessionService::activityRows() const {
    // With no rows, no agent counts as driven by another client, so projections and write checks
    // rest on the record and the live state alone.
    if (!m_activitySource->ready())
        return {};
    return m_activitySource->rows();
}

// Reads the rows anew on each call. To project many records, read them once with activityRows and
// use the overload that takes them.
std::optional<Map> SessionService::nativeManagedActivity(const Map& record) const {
    if (platform::hasValue(record, "activeTurn"))
        return std::nullopt; // this system drives the thread: no need to read the rows
    return nativeManagedActivity(record, activityRows());
}

std::optional<Map> SessionService::nativeManagedActivity(const Map& record,
                                                         const ActivityRows& rows) const {
    // Repeated from the other overload because callers with a batch of rows come here directly.
    if (platform::hasValue(record, "activeTurn"))
        return std::nullopt;
    const json::string* handle = threadHandle(record);
    if (!handle)
        return std::nullopt;
    // Rows are keyed by thread id, not by agent id.
    auto row = rows.find(std::string(*handle));
    if (row == rows.end())
        return std::nullopt;
    const json::object* status = platform::jsonObject(row->second, "threadRuntimeStatus");
    const json::string* type = status ? platform::jsonString(*status, "type") : nullptr;
    // A row alone is not enough: only a runtime status of type "active" makes the agent count as
    // driven elsewhere. A row without a status or a type gives none.
    if (!type || *type != "active")
        return std::nullopt;
    return *status;
}

const std::string* SessionService::projectedPreview(const Map& record) const {
    const json::string* titleSource = platform::jsonString(record, "titleSource");
    // A title that came from the user or the provider stands for itself, so the preview is shown
    // only while the title has another source or none.
    if (titleSource && (*titleSource == "user" || *titleSource == "provider"))
        return nullptr;
    const json::string* handle = threadHandle(record);
    if (!handle)
        return nullptr;
    return m_live.previews.preview(*handle);
}

// Any one of the three is enough. The activity check comes last since it is the only one that
// reads the rows.
bool SessionService::agentReadOnly(const Map& record) const {
    return flag(record, "readOnly") || flag(record, "legacyControlPending") ||
           nativeManagedActivity(record).has_value();
}

const Map* SessionService::recoveryFor(const std::string& agentId) const {
    // A global recovery hides the agent's own one, which shows again once the global one is
    // cleared.
    if (m_live.globalRecovery)
        return &*m_live.globalRecovery;
    auto own = m_live.recoveries.find(agentId);
    return own == m_live.recoveries.end() ? nullptr : &own->second;
}

Map SessionService::projectManagedAgent(const Map& record) {
    return projectManagedAgent(record, activityRows());
}

Map SessionService::projectManagedAgent(const Map& record, const ActivityRows& rows) {
    const std::optional<Map> activity = nativeManagedActivity(record, rows);
    // While another client drives the thread, each projection also retires the agent's async
    // questions, so this method is not a pure read.
    if (activity) {
        if (const json::string* id = platform::jsonString(record, "id"))
            m_turns->retireAsyncQuestions(std::string(*id));
    }
    // Everything below changes this copy. The stored record never gets the projected status,
    // preview or recovery, so none of them is saved.
    Map projection = record;
    const bool readOnly =
        flag(record, "readOnly") || flag(record, "legacyControlPending") || activity;
    const json::string* id = platform::jsonString(record, "id");
    // A read-only agent shows no recovery, even a global one.
    if (!readOnly && id) {
        if (const Map* recovery = recoveryFor(std::string(*id)))
            projection["providerRecovery"] = *recovery;
    }
    if (const std::string* preview = projectedPreview(record))
        projection["preview"] = *preview;
    if (activity) {
        projection["status"] = "running";
        projection["nativeRuntimeStatus"] = *activity;
        projection["readOnly"] = true;
        // A reason already in the record is kept. "native_owner_active" fills in only where there
        // is none, so a legacy agent still shows its own reason.
        if (!platform::hasValue(record, "readOnlyReason"))
            projection["readOnlyReason"] = "native_owner_active";
    }
    return projection;
}

// The order decides which code is thrown when several apply: native id, unknown agent, legacy
// flags, activity elsewhere, then recovery.
void SessionService::requireWritable(const std::string& agentId) const {
    if (agentId.starts_with(nativePrefix))
        throw RuntimeException("native_session_read_only");
    const Map* found = m_store->agents().find(agentId);
    if (!found)
        throw RuntimeException("agent_not_found");
    const Map& record = *found;
    if (flag(record, "readOnly") || flag(record, "legacyControlPending"))
        throw RuntimeException("legacy_session_read_only");
    if (nativeManagedActivity(record))
        throw RuntimeException("native_session_read_only");
    // Only the "reconnecting" state forbids changes; a recovery in another state is shown in
    // projections but does not block here.
    if (const Map* recovery = recoveryFor(agentId)) {
        const json::string* state = platform::jsonString(*recovery, "state");
        if (state && *state == "reconnecting")
            throw RuntimeException("codex_reconnecting");
    }
}

QCoro::Task<Map> SessionService::resolveAgent(std::string agentId) {
    co_await start();
    // Checked before the store lookup, because an id with this prefix is resolved from the
    // thread's history and not from a record.
    if (agentId.starts_with(nativePrefix))
        co_return co_await m_history->resolveNative(std::move(agentId));
    co_return projectManagedAgent(agent(agentId));
}

QCoro::Task<Map> SessionService::fetchAgent(Map message) {
    const std::string agentId = requiredString(message, "agentId");
    if (!agentId.starts_with(nativePrefix)) {
        queueTitleRefresh(agentId);
        Map projection = co_await resolveAgent(agentId);
        co_return agentAnswer(std::move(projection));
    }
    // A thread that a stored agent already holds is answered with that agent's id, so the client
    // moves to it. Archived agents are skipped, so their threads are still fetched as native ones.
    const std::string thread = agentId.substr(nativePrefix.size());
    for (const auto& [id, record] : m_store->agents()) {
        const json::string* handle = threadHandle(record);
        if (handle && *handle == thread && !platform::hasValue(record, "archivedAt"))
            co_return importedAnswer(id);
    }
    co_return co_await m_history->fetchNative(agentId, std::move(message));
}

QCoro::Task<Map> SessionService::manage(std::string type, std::string agentId, Map message) {
    // From here to the first co_await nothing suspends, so the checks still hold when the change
    // is marked as under way.
    requireWritable(agentId);
    Map* record = &agent(agentId);
    const json::value* pending = record->if_contains("pendingPermissions");
    // A missing, non-array or empty list means nothing is pending; a single entry makes the agent
    // busy.
    const bool permissionsPending = pending && pending->is_array() && !pending->get_array().empty();
    if (platform::hasValue(*record, "activeTurn") || permissionsPending)
        throw RuntimeException("agent_busy");

    const bool archiving = type == "archive_agent_request";
    // Copied out, since the record may be gone after the awaits below.
    const std::string thread = threadId(*record);
    // Codex tells of a name set (`thread/name/updated`) as it tells of an archive.
    const ChangeInFlight change(*this, agentId);
    if (type == "update_agent_request") {
        const json::string* name = platform::jsonString(message, "name");
        if (!name || name->empty())
            throw RuntimeException("invalid_request");
        if (platform::utf16Length(*name) > maxNameUnits)
            throw RuntimeException("invalid_name");
        // Codex is told first and the record changed after, so a refusal leaves the record
        // untouched.
        std::string newName(*name);
        Map params = renameParams(thread, newName);
        auto naming = changeThread(*this, agentId, "thread/name/set", std::move(params));
        co_await std::move(naming);
        record = &agent(agentId); // the record may have gone while Codex answered
    } else if (archiving) {
        Map params = threadParams(thread);
        auto calling = changeThread(*this, agentId, "thread/archive", std::move(params));
        co_await std::move(calling);
        record = &agent(agentId);
        // The thread is no longer loaded in Codex, whether or not the archive holds.
        m_live.resumedAgents.erase(agentId);
    } else {
        // Every type other than update and archive ends here. The deletion saves and emits its own
        // event, so the steps below are skipped.
        co_await deleteAgent(agentId);
        co_return acceptedAnswer();
    }
    // Taken after Codex answered, so that changes others made to the record during the call are
    // part of it and are not undone with this one.
    const Map before = *record;
    if (archiving) {
        (*record)["archivedAt"] = now();
    } else {
        (*record)["title"] = message.at("name");
        (*record)["titleSource"] = "user";
    }
    (*record)["updatedAt"] = now();
    const Map after = *record;
    // The captured references point to locals of this coroutine, which stay alive because the save
    // is awaited here. The record is looked up anew, and if it was deleted meanwhile there is
    // nothing to restore.
    auto undo = [this, &agentId, &before, &after] {
        if (Map* current = m_store->agents().find(agentId))
            restoreMembers(*current, before, after);
    };
    if (archiving)
        co_await saveArchived(*this, thread, std::move(undo));
    else
        co_await saveOrUndo(std::move(undo));
    if (archiving)
        emitEvent("agent_archived", agentIdPayload(agentId));
    changed(agent(agentId));
    co_return acceptedAnswer();
}

namespace {

// The store's entries of one agent, taken out for its deletion and put back when the deletion
// cannot be saved.
struct StoredEntries {
    // Empty when the agent had no record left at the time of taking.
    std::optional<Map> record;
    // The record's place in the store's order, which picks the agent of a thread that two share:
    // the agents after it, since the next one may be out for a deletion of its own meanwhile.
    std::vector<std::string> laterAgents;
    // Pairs of creation key and the agent id it led to, so they are found by value and not by key
    // prefix.
    std::vector<std::pair<std::string, std::string>> creations;
    std::vector<std::pair<std::string, Map>> receipts;
    std::vector<std::string> resolvedQuestions;
    std::vector<std::string> pendingAsyncQuestions;
    std::optional<std::string> legacyOrigin;
};

// Matches are collected first and erased afterwards, so the map is not changed while it is walked.
// The pairs keep the map's order.
template <typename Value, typename Pick>
std::vector<std::pair<std::string, Value>> takeEntries(OrderedMap<Value>& map, Pick pick) {
    std::vector<std::pair<std::string, Value>> taken;
    for (const auto& [key, value] : map)
        if (pick(key, value))
            taken.emplace_back(key, value);
    for (const auto& entry : taken)
        map.erase(entry.first);
    return taken;
}

std::vector<std::string> takeTexts(OrderedSet& set, const std::string& prefix) {
    std::vector<std::string> taken;
    for (const auto& text : set)
        if (text.starts_with(prefix))
            taken.push_back(text);
    for (const auto& text : taken)
        set.erase(text);
    return taken;
}

StoredEntries takeStoredEntries(SessionStore& store, const std::string& agentId) {
    // The colon ends the id: for agent "a1" the prefix "a1:" matches "a1:x" but not "a12:x", which
    // belongs to another agent.
    const std::string keyPrefix = agentId + ":";
    StoredEntries taken;
    if (const Map* found = store.agents().find(agentId)) {
        taken.record = *found;
        bool later = false;
        for (const auto& [id, record] : store.agents()) {
            if (later)
                taken.laterAgents.push_back(id);
            // Set after the check above, so the agent itself is left out. With order a, b, c,
            // taking b gives only c, and taking a gives b and c.
            later = later || id == agentId;
        }
        store.agents().erase(agentId);
    }
    taken.creations =
        takeEntries(store.creations(),
                    [&](const std::string&, const std::string& owner) { return owner == agentId; });
    taken.receipts = takeEntries(store.receipts(), [&](const std::string& key, const Map&) {
        return key.starts_with(keyPrefix);
    });
    taken.resolvedQuestions = takeTexts(store.resolvedQuestions(), keyPrefix);
    taken.pendingAsyncQuestions = takeTexts(store.pendingAsyncQuestions(), keyPrefix);
    if (const std::string* origin = store.legacyOrigins().find(agentId)) {
        taken.legacyOrigin = *origin;
        store.legacyOrigins().erase(agentId);
    }
    return taken;
}

// What others stored meanwhile under the same keys stays.
void putBack(SessionStore& store, const std::string& agentId, const StoredEntries& taken) {
    // A record stored under the same id meanwhile wins over the one taken out.
    if (taken.record && !store.agents().contains(agentId)) {
        auto next =
            std::find_if(taken.laterAgents.begin(), taken.laterAgents.end(),
                         [&](const std::string& id) { return store.agents().contains(id); });
        store.agents().insertBefore(next == taken.laterAgents.end() ? std::string() : *next,
                                    agentId, *taken.record);
    }
    for (const auto& [key, owner] : taken.creations)
        if (!store.creations().contains(key))
            store.creations().insertOrAssign(key, owner);
    for (const auto& [key, receipt] : taken.receipts)
        if (!store.receipts().contains(key))
            store.receipts().insertOrAssign(key, receipt);
    // Resolved questions must come back before the pending ones, since the next loop checks
    // against them.
    for (const auto& text : taken.resolvedQuestions)
        store.resolvedQuestions().insert(text);
    for (const auto& text : taken.pendingAsyncQuestions)
        if (!store.resolvedQuestions().contains(text))
            store.pendingAsyncQuestions().insert(text);
    if (taken.legacyOrigin && !store.legacyOrigins().contains(agentId))
        store.legacyOrigins().insertOrAssign(agentId, *taken.legacyOrigin);
}

void forgetLiveAgent(LiveState& live, const std::string& agentId,
                     const std::optional<Map>& record) {
    // Previews are keyed by thread id, which only the record knows; without a record the preview
    // is left alone.
    if (record)
        if (const json::string* handle = SessionService::threadHandle(*record))
            live.previews.erase(std::string(*handle));
    live.forgetAgent(agentId);
}

} // namespace

QCoro::Task<> SessionService::deleteAgent(std::string agentId) {
    // This reference is read only before the first await. What is needed later is copied into
    // thread and archiving.
    const Map& record = agent(agentId);
    const std::string thread = threadId(record);
    // An agent archived earlier needs no Codex call. Its deletion then uses the plain save, so an
    // undo does not unarchive a thread this deletion never archived.
    const bool archiving = !platform::hasValue(record, "archivedAt");
    if (archiving) {
        auto calling = changeThread(*this, agentId, "thread/archive", threadParams(thread));
        co_await std::move(calling);
        // The thread is no longer loaded in Codex, whether or not the deletion holds.
        m_live.resumedAgents.erase(agentId);
    }
    // The live state is forgotten only once the deletion holds: an undone one keeps it all.
    const StoredEntries taken = takeStoredEntries(*m_store, agentId);
    // Refers to taken and agentId in this coroutine's frame, so the save has to be awaited before
    // the method returns.
    auto undo = [this, &agentId, &taken] { putBack(*m_store, agentId, taken); };
    if (archiving)
        co_await saveArchived(*this, thread, std::move(undo));
    else
        co_await saveOrUndo(std::move(undo));
    // Runs only when the save held, as a failure leaves by exception above. The record comes from
    // the taken entries because the store no longer has it.
    forgetLiveAgent(m_live, agentId, taken.record);
    emitEvent("agent_deleted", agentIdPayload(agentId));
}

void SessionService::forgetAgent(const std::string& agentId) {
    // Works in memory only: nothing is saved, no event is sent and Codex is not called. An unknown
    // agent does not fail, and leftover entries under its id are still removed.
    const StoredEntries taken = takeStoredEntries(*m_store, agentId);
    forgetLiveAgent(m_live, agentId, taken.record);
}

} // namespace tolvane::session
