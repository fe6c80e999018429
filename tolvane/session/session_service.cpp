// The session service's life, its request entry and dispatch table, and its events.
#include "tolvane/session/session_service.h"

#include "tolvane/session/agent_factory.h"
#include "tolvane/session/history_reader.h"
#include "tolvane/session/legacy_import.h"
#include "tolvane/session/model_catalog.h"
#include "tolvane/session/project_registry.h"
#include "tolvane/session/quota_reader.h"
#include "tolvane/session/session_catalog.h"
#include "tolvane/session/session_helpers.h"
#include "tolvane/session/session_texts.h"
#include "tolvane/session/turn_engine.h"

#include "platform/async/detach.h"
#include "platform/async/failures.h"
#include "platform/text.h"

#include <QLoggingCategory>

namespace tolvane::session {

// Logging filter rules match this text, not the C++ name sessionLog.
Q_LOGGING_CATEGORY(sessionLog, "pelvaro.session")

namespace json = platform::json;
using Map = SessionService::Map;

namespace {

// Row 18 and unknown providers: what no part of this service serves.
constexpr const char* unsupportedCommand = "unsupported_command";
constexpr const char* extensionUnavailable = "extension_unavailable";

// The service's own providers, tried in this order whatever the order of the request's list.
constexpr std::string_view ownProviders[] = {"codex-local-running", "codex-local-recent",
                                             "codex-account-limits", "pelvaro-history-content"};

Map acceptedAnswer() {
    return {{"accepted", true}};
}
Map acknowledgedAnswer() {
    return {{"acknowledged", true}};
}
Map interruptParams(std::string threadId, std::string_view turnId) {
    return {{"threadId", std::move(threadId)}, {"turnId", turnId}};
}
Map agentAnswer(Map agent) {
    return {{"agent", std::move(agent)}};
}
// A receipt without a turnId still yields the member, as null, so the answer has the same shape
// either way.
Map receiptAnswer(const Map& receipt) {
    const json::value* turnId = receipt.if_contains("turnId");
    return {{"accepted", true}, {"turnId", turnId ? *turnId : json::value(nullptr)}};
}
constexpr std::size_t maxSourceIdUnits = 300;
constexpr std::size_t maxIdempotencyKeyUnits = 200;
Map subscriptionAnswer(json::array agentIds) {
    return {{"accepted", true}, {"agentIds", std::move(agentIds)}};
}

} // namespace

// The helpers receive *this while the service is still being built, so their constructors must not
// rely on members initialized later. Records are loaded and Codex events subscribed to in
// runStart, not here.
SessionService::SessionService(QString dataFolder, std::vector<QString> legacyFolders,
                               std::shared_ptr<codex::LegacyOwnerVerifier> legacyOwnerVerifier,
                               std::shared_ptr<codex::NativeActivitySource> activitySource,
                               std::shared_ptr<codex::CodexRpc> codex,
                               ProjectClientFactory projectClients,
                               SessionStoreOptions storeOptions)
    : m_dataFolder(std::move(dataFolder))
    , m_legacyFolders(std::move(legacyFolders))
    , m_legacyOwnerVerifier(std::move(legacyOwnerVerifier))
    , m_activitySource(std::move(activitySource))
    , m_codex(std::move(codex))
    , m_store(std::make_unique<SessionStore>(m_dataFolder, std::move(storeOptions)))
    , m_projects(std::make_unique<ProjectRegistry>(*this))
    , m_models(std::make_unique<ModelCatalog>(*this, std::move(projectClients)))
    , m_quota(std::make_unique<QuotaReader>(*this))
    , m_turns(std::make_unique<TurnEngine>(*this))
    , m_history(std::make_unique<HistoryReader>(*this))
    , m_factory(std::make_unique<AgentFactory>(*this))
    , m_legacy(std::make_unique<LegacyImport>(*this))
    , m_catalog(std::make_unique<SessionCatalog>(*this))
    , m_epoch(newId()) {
    // A refused save set these records back: the phones learn the state that holds.
    m_store->setRestoreListener([this](const std::vector<std::string>& agentIds) {
        // An id without a record is skipped, so no update goes out for an agent the store no
        // longer holds.
        for (const auto& agentId : agentIds)
            if (const Map* record = m_store->agents().find(agentId))
                changed(*record);
    });
}

// The listeners, ChangeInFlight and the Release guard in handle hold their own pointer to this
// flag. They can outlive the service and must read it before they touch any member.
SessionService::~SessionService() {
    *m_alive = false;
}

QCoro::Task<> SessionService::start() {
    if (m_closed)
        throw RuntimeException("runtime_closed");
    co_await m_start.run([this] { return runStart(); });
}

// The order matters: records are loaded first, then old titles reset and legacy folders imported,
// and only then are Codex events let in, so m_turns gets none of them before the records are
// there. If a step throws, no subscription is made.
QCoro::Task<> SessionService::runStart() {
    co_await m_store->load();
    bool reset = false;
    for (auto& [id, record] : m_store->agents()) {
        auto* source = platform::jsonString(record, "titleSource");
        // Erasing titleSource along with the title makes this a one-time reset: once saved, the
        // record no longer matches on the next start. One save after the loop covers all the
        // records, and none happens when nothing matched.
        if (source && *source == "prompt") {
            platform::setMember(record, "title", texts::newSessionTitle);
            record.erase("titleSource");
            reset = true;
        }
    }
    if (reset)
        co_await m_store->save();
    for (const QString& folder : m_legacyFolders) {
        auto importing = m_legacy->migrateLegacyHome(folder);
        const LegacyImportResult imported = co_await std::move(importing);
        // A code that several folders report is kept once, at the place where it was first seen.
        for (const std::string& code : imported.warnings)
            if (std::find(m_importWarnings.begin(), m_importWarnings.end(), code) ==
                m_importWarnings.end())
                m_importWarnings.push_back(code);
    }
    m_notificationSubscription =
        m_codex->notifications().listen([this, alive = m_alive](const Map& notification) {
            if (*alive)
                m_turns->onNotification(notification);
        });
    m_requestSubscription = m_codex->requests().listen(
        [this, alive = m_alive](const codex::CodexServerRequest& request) {
            if (*alive)
                m_turns->onServerRequest(request);
        });
}

QCoro::Task<> SessionService::close() {
    co_await m_close.run([this] { return runClose(); });
}

QCoro::Task<> SessionService::runClose() {
    // Set before the first wait, so that route refuses requests that arrive from now on, as well
    // as those that are still waiting for start.
    m_closed = true;
    m_live.titleQueue.clear();
    // Every step runs even when one before it failed, so the store is always closed and its
    // lock always released; the first failure is passed on at the end.
    platform::Failures failures;
    // A start under way must end first. Otherwise it could subscribe after the cancellations
    // below, or work on the store after it was closed.
    if (auto started = m_start.future())
        co_await started->settled();

    // Cancelled before Codex is closed, so that nothing it sends while shutting down reaches
    // m_turns.
    m_notificationSubscription.cancel();
    m_requestSubscription.cancel();

    auto closingActivity = platform::failureOf(m_activitySource->close());
    failures.keep(co_await std::move(closingActivity));
    auto closingCodex = platform::failureOf(m_codex->close());
    failures.keep(co_await std::move(closingCodex));
    auto closingModels = platform::failureOf(m_models->closeClients());
    failures.keep(co_await std::move(closingModels));

    // The loop walks a copy because each request that ends erases its own entry from
    // m_requestsInFlight, which would invalidate the iterators during a wait.
    for (auto& inFlight : std::vector<platform::Future<void>>(m_requestsInFlight))
        co_await inFlight.settled();
    co_await m_history->settle();
    co_await m_projects->settle();

    // The store closes only after the requests, the history and the projects have settled, since
    // their work may still read or save records.
    auto closingStore = platform::failureOf(m_store->close());
    failures.keep(co_await std::move(closingStore));

    // From here on emitEvent drops what it is given, so the events stay open until the work above
    // has ended.
    m_live.clear();
    m_events.close();
    failures.rethrow();
}

// Puts a marker in m_requestsInFlight for as long as the request runs, which is what runClose
// waits on. Release takes it out in its destructor, so an answer, an exception and a destroyed
// coroutine all end the same way.
QCoro::Task<Map> SessionService::handle(std::string type, Map message, std::string clientId) {
    platform::Completion<void> marker;
    m_requestsInFlight.push_back(marker.future());
    struct Release {
        SessionService* self;
        decltype(m_alive) alive;
        platform::Completion<void> marker;
        // Forget first: completing may resume a close that ends the service.
        ~Release() {
            // The service may be gone by now, in which case there is no list to clean. The marker
            // is completed in both cases, so no waiter is left hanging.
            if (*alive)
                std::erase_if(self->m_requestsInFlight,
                              [&](const auto& entry) { return entry.sameAs(marker.future()); });
            marker.complete();
        }
    } release{this, m_alive, marker};
    auto dispatch = dispatchRequest(std::move(type), std::move(message), std::move(clientId));
    co_return co_await std::move(dispatch);
}

QCoro::Task<Map> SessionService::dispatchRequest(std::string type, Map message,
                                                 std::string clientId) {
    // The await has to stay inside the try block: handing the task on without it would let a
    // refusal thrown later escape this translation. Other exceptions pass through unchanged.
    try {
        auto routed = route(std::move(type), std::move(message), std::move(clientId));
        co_return co_await std::move(routed);
    } catch (const SessionStoreRefusedError& refusal) {
        // The store undid the change it could not save; the phone learns why by its code.
        qCWarning(sessionLog) << "a change was not saved:" << refusal.what();
        throw RuntimeException(refusal.code());
    }
}

// Saves a change that the caller has already made in memory, and on failure calls undo before
// waiting again, then rethrows the first error. After a refusal the store has already set its
// records back, so undo must cope with its change being gone. restoreMembers does, since it skips
// members that no longer hold what the change left.
QCoro::Task<> SessionService::saveOrUndo(std::function<void()> undo) {
    auto saving = platform::failureOf(m_store->save());
    const platform::Failure failure = co_await std::move(saving);
    if (!failure)
        co_return;
    undo();
    bool nothingWritten = false;
    try {
        // Rethrown only to tell the error types apart. The last handler swallows its error here
        // because the same one is thrown again at the end.
        std::rethrow_exception(failure.error);
    } catch (const SessionStoreRefusedError&) {
        nothingWritten = true; // and memory was set back to the file already
    } catch (const SessionStoreStateError&) {
        nothingWritten = true;
    } catch (...) {
    }
    // A snapshot taken after the change and before its failure was known may still be written.
    if (!nothingWritten) {
        // This save puts the undone state over whatever may have been written. Its own failure is
        // only logged, so the caller still gets the error of the first save.
        auto again = platform::failureOf(m_store->save());
        if (const platform::Failure refused = co_await std::move(again))
            platform::logFailure(sessionLog, "saving an undone change", refused.error);
    }
    std::rethrow_exception(failure.error);
}

SessionService::ChangeInFlight::ChangeInFlight(SessionService& service, std::string agentId)
    : m_service(service)
    , m_alive(service.m_alive)
    , m_agentId(std::move(agentId)) {
    m_service.m_live.changesInFlight.insert(m_agentId);
}

SessionService::ChangeInFlight::~ChangeInFlight() {
    if (!*m_alive)
        return;
    // Erasing by iterator takes out one entry, where erasing by key would take out every equal
    // one, including that of another change on the same agent. An entry that is already gone is no
    // error.
    auto& changes = m_service.m_live.changesInFlight;
    if (auto entry = changes.find(m_agentId); entry != changes.end())
        changes.erase(entry);
}

QCoro::Task<Map> SessionService::route(std::string type, Map message, std::string clientId) {
    if (m_closed)
        throw RuntimeException("runtime_closed");
    co_await start();
    // Checked again because close may have begun while this request waited for start.
    if (m_closed)
        throw RuntimeException("runtime_closed");

    if (type == "project.list.request")
        co_return co_await m_projects->listProjects(std::move(message));
    if (type == "fetch_agent_history_request")
        co_return m_projects->listAgents(message);
    if (type == "fetch_agent_request")
        co_return co_await fetchAgent(std::move(message));
    if (type == "fetch_agent_timeline_request")
        co_return co_await m_history->timeline(std::move(message));
    if (type == "agent.timeline.set_subscription.request")
        co_return co_await setTimelineSubscription(std::move(message), std::move(clientId));
    if (type == "agent.create.request")
        co_return co_await createAgent(std::move(message), std::move(clientId));
    if (type == "agent.fork.request")
        co_return co_await forkAgent(std::move(message), std::move(clientId));
    if (type == "send_agent_message_request")
        co_return co_await sendMessage(std::move(message), std::move(clientId));
    if (type == "agent.config.apply.request") {
        std::string agentId = requiredString(message, "agentId");
        // The lambda owns copies of the id and the message, so it does not depend on this frame
        // when serial runs it.
        auto configure = [this, agentId, message]() {
            return m_models->configure(agentId, message);
        };
        auto answer = serial(agentId, std::move(configure));
        co_return co_await std::move(answer);
    }
    if (type == "cancel_agent_request")
        co_return co_await cancelAgent(std::move(message));
    if (type == "update_agent_request" || type == "archive_agent_request" ||
        type == "delete_agent_request") {
        std::string agentId = requiredString(message, "agentId");
        auto change = [this, type, agentId, message]() { return manage(type, agentId, message); };
        auto answer = serial(agentId, std::move(change));
        co_return co_await std::move(answer);
    }
    if (type == "agent_permission_response")
        co_return co_await answerPermission(std::move(message), std::move(clientId));
    if (type == "refresh_providers_snapshot_request") {
        co_await m_codex->start();
        // The flag is forced on whatever the request said. The model list itself is dropped, as
        // the caller only gets an acknowledgement.
        Map refresh = message;
        refresh["refresh"] = true;
        co_await m_models->models(std::move(refresh));
        co_return acknowledgedAnswer();
    }
    if (type == "list_provider_models_request")
        co_return co_await m_models->models(std::move(message));
    if (type == "fetch_recent_provider_sessions_request")
        co_return co_await providers(std::move(type), std::move(message), std::move(clientId));
    co_return co_await extension(std::move(type), std::move(message), std::move(clientId),
                                 unsupportedCommand);
}

// Exactly one provider answers a request. A list of codex-account-limits and codex-local-running
// gets the running catalog alone, because that one comes first in ownProviders. An absent or empty
// list matches none of them and goes to the extension handler.
QCoro::Task<Map> SessionService::providers(std::string type, Map message, std::string clientId) {
    const std::vector<std::string> asked = textEntries(message, "providers");
    auto askedFor = [&](std::string_view provider) {
        return std::find(asked.begin(), asked.end(), provider) != asked.end();
    };
    for (std::string_view provider : ownProviders) {
        if (!askedFor(provider))
            continue;
        if (provider == "codex-local-running")
            co_return co_await m_catalog->nativeCatalog();
        if (provider == "codex-local-recent")
            co_return co_await m_catalog->recentNativeSessions(std::move(message));
        if (provider == "codex-account-limits")
            co_return co_await m_quota->read();
        if (provider == "pelvaro-history-content")
            co_return co_await m_history->readHistoryContent(std::move(message));
    }
    co_return co_await extension(std::move(type), std::move(message), std::move(clientId),
                                 extensionUnavailable);
}

// The caller picks the error code, which is used both when no handler is set and when the handler
// returns no answer. Exceptions of the handler itself pass through.
QCoro::Task<Map> SessionService::extension(std::string type, Map message, std::string clientId,
                                           const char* unavailableCode) {
    if (!m_extensionHandler)
        throw RuntimeException(unavailableCode);
    std::optional<Map> answer =
        co_await m_extensionHandler(std::move(type), std::move(message), std::move(clientId));
    if (!answer)
        throw RuntimeException(unavailableCode);
    co_return std::move(*answer);
}

// Without an idempotency key every request makes a new agent. With one, a repeat joins the
// creation in flight or gets the agent made earlier.
QCoro::Task<Map> SessionService::createAgent(Map message, std::string clientId) {
    const json::string* idempotencyKey = platform::jsonString(message, "idempotencyKey");
    if (!idempotencyKey || idempotencyKey->empty())
        co_return co_await m_factory->create(std::move(message), std::nullopt);
    // The client id is part of the key, so the same text from two clients normally means two
    // creations: phone1 with k7 gives "phone1:k7".
    const std::string key = clientId + ":" + std::string(*idempotencyKey);
    // A creation in flight already holds its key in the store, before its save tells whether the
    // agent is kept: a retry shares that outcome.
    if (const auto* running = m_creationsInFlight.find(key)) {
        // The future is copied out because running points into m_creationsInFlight, whose entry
        // may vanish during the wait.
        platform::Future<Map> creation = running->operation;
        co_return co_await creation;
    }
    if (const std::string* created = m_store->creations().find(key)) {
        // The answer shows the agent as it is now, not as it was when first created.
        Map agent = co_await resolveAgent(*created);
        co_return agentAnswer(std::move(agent));
    }
    // No wait lies between the lookups above and this call, so another request on the same thread
    // cannot start the same key in between. Keep it that way when adding steps.
    platform::Future<Map> creation =
        m_creationsInFlight.run(key, [&] { return m_factory->create(std::move(message), key); });
    co_return co_await creation;
}

QCoro::Task<Map> SessionService::forkAgent(Map message, std::string clientId) {
    const std::string sourceAgentId = requiredString(message, "sourceAgentId");
    const std::string idempotencyKey = requiredString(message, "idempotencyKey");
    // Lengths count UTF-16 units: a source id of 300 passes and 301 fails, and a character outside
    // the basic plane counts as two.
    if (platform::utf16Length(sourceAgentId) > maxSourceIdUnits ||
        platform::utf16Length(idempotencyKey) > maxIdempotencyKeyUnits)
        throw RuntimeException("invalid_request");
    const std::string key = "fork:" + clientId + ":" + idempotencyKey;
    // The note holds the source of the running fork. Reusing its key for another source fails, as
    // it would otherwise be answered with a fork of the wrong agent. Only forks still in flight
    // are compared here.
    if (const auto* running = m_forksInFlight.find(key); running && running->note != sourceAgentId)
        throw RuntimeException("idempotency_key_conflict");
    platform::Future<Map> fork = m_forksInFlight.run(
        key, [&] { return m_factory->fork(std::move(message), key); }, sourceAgentId);
    co_return co_await fork;
}

// A message id whose receipt is already accepted is answered from that receipt, before the
// writable check and without reaching m_turns, so a retry does not send the text twice. Any other
// receipt status, or a message without a text id, goes on to a normal send.
QCoro::Task<Map> SessionService::sendMessage(Map message, std::string clientId) {
    const std::string agentId = requiredString(message, "agentId");
    if (const json::string* messageId = platform::jsonString(message, "messageId")) {
        const Map* receipt = m_store->receipts().find(agentId + ":" + std::string(*messageId));
        const json::string* status = receipt ? platform::jsonString(*receipt, "status") : nullptr;
        if (status && *status == "accepted")
            co_return receiptAnswer(*receipt);
    }
    requireWritable(agentId);
    auto send = [this, agentId, message, clientId]() {
        return m_turns->send(agentId, message, clientId);
    };
    auto answer = serial(agentId, std::move(send));
    co_return co_await std::move(answer);
}

QCoro::Task<Map> SessionService::answerPermission(Map message, std::string clientId) {
    // The key names the agent and the request but not the client, so answers from two phones to
    // one request meet under the same key, such as "a1:r9".
    const std::string key = platform::asText(message.if_contains("agentId")) + ":" +
                            platform::asText(message.if_contains("requestId"));
    platform::Future<Map> answer = m_live.permissionAnswers.run(
        key, [&] { return m_turns->answerPermission(std::move(message), std::move(clientId)); });
    co_return co_await answer;
}

QCoro::Task<Map> SessionService::setTimelineSubscription(Map message, std::string clientId) {
    std::vector<std::string> agentIds = textEntries(message, "agentIds");
    // Every id is resolved before anything is stored, so one that fails leaves the client's
    // previous subscription as it was.
    for (const auto& agentId : agentIds)
        co_await resolveAgent(agentId);
    json::array accepted;
    for (const auto& agentId : agentIds)
        accepted.emplace_back(agentId);
    // The new list replaces the old one instead of adding to it; an empty list ends up subscribed
    // to nothing. The answer is built first because this line moves the ids away.
    m_timelineSubscriptions[clientId] = std::move(agentIds);
    co_return subscriptionAnswer(std::move(accepted));
}

// Accepted does not mean that a turn was stopped: with no active turn, or one without a text
// turnId, the answer is the same and Codex is not called. Unlike sendMessage, this does not go
// through serial.
QCoro::Task<Map> SessionService::cancelAgent(Map message) {
    const std::string agentId = requiredString(message, "agentId");
    requireWritable(agentId);
    const Map& record = agent(agentId);
    const json::value* activeTurn = record.if_contains("activeTurn");
    if (!platform::isAbsentOrNull(activeTurn)) {
        if (!activeTurn->is_object())
            throw malformedValue("activeTurn is not a map");
        if (auto* turnId = platform::jsonString(activeTurn->get_object(), "turnId")) {
            // The parameters are copied out before the wait, and record is not used after it,
            // since the store may change meanwhile.
            Map params = interruptParams(threadId(record), *turnId);
            auto calling = m_codex->call("turn/interrupt", std::move(params));
            co_await std::move(calling);
        }
    }
    co_return acceptedAnswer();
}

void SessionService::emitEvent(std::string type, Map payload) {
    if (m_events.isClosed())
        return;
    m_events.emit(Map{{"type", std::move(type)}, {"payload", std::move(payload)}});
}

// The payload is built from the record at the time of the call, so call this after the edit is
// complete.
void SessionService::changed(const Map& record) {
    emitEvent("agent_update", Map{{"kind", "upsert"}, {"agent", projectManagedAgent(record)}});
}

void SessionService::disconnectClient(const std::string& clientId) {
    m_timelineSubscriptions.erase(clientId);
}

QCoro::Task<SharedThread> SessionService::readThreadForAgent(std::string agentId) {
    co_return co_await m_history->readThreadForAgent(std::move(agentId));
}

QCoro::Task<SharedThread> SessionService::readNativeThread(std::string threadId) {
    // Waits for start itself, because a direct caller has not gone through route.
    // readThreadForAgent has no such wait here.
    co_await start();
    co_return co_await m_history->readNativeThread(std::move(threadId));
}

QCoro::Task<Map> SessionService::registerProject(QString folder) {
    co_return co_await m_projects->registerAndPersist(std::move(folder));
}

// The list is returned by value, so projects registered later do not show up in one already
// fetched.
std::vector<Map> SessionService::registeredProjects() const {
    return m_projects->records();
}

QCoro::Task<codex::LegacyOwnerProof> SessionService::verifyLegacyOwnership(std::string agentId) {
    co_return co_await m_legacy->verifyLegacyOwnership(std::move(agentId));
}

} // namespace tolvane::session
