#pragma once

#include "platform/async/broadcast_stream.h"
#include "platform/async/completion.h"
#include "platform/async/serial_chain.h"
#include "platform/async/shared_by_key.h"
#include "platform/async/shared_task.h"
#include "platform/json.h"
#include "tolvane/codex/codex_rpc.h"
#include "tolvane/codex/legacy_owner_verifier.h"
#include "tolvane/codex/native_activity_source.h"
#include "tolvane/session/live_state.h"
#include "tolvane/session/runtime_exception.h"
#include "tolvane/session/session_store.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolvane::session {

class ProjectRegistry;
class ModelCatalog;
class QuotaReader;
class TurnEngine;
class HistoryReader;
class AgentFactory;
class LegacyImport;
class SessionCatalog;

// The heart of the runtime: owns the agent records and the project registry, answers every
// session-protocol request through `handle`, maps requests onto Codex calls and publishes every
// change on `events`. Runs on the loop thread; the owner awaits `close` before destroying it.
class SessionService {
public:
    using Map = platform::json::object;
    // Answers request types and providers the service does not serve; none when it cannot.
    using ExtensionHandler = std::function<QCoro::Task<std::optional<Map>>(
        std::string type, Map message, std::string clientId)>;
    // Checks a message's attachments and gives their full descriptors.
    using AttachmentValidator = std::function<QCoro::Task<platform::json::array>(
        std::string clientId, std::string agentId, platform::json::array attachments)>;
    // Makes the Codex client of one project folder, for model lists.
    using ProjectClientFactory = std::function<std::unique_ptr<codex::CodexRpc>(QString folder)>;

    // Performs no input or output. The service owns and closes the activity source and every
    // Codex client.
    SessionService(QString dataFolder, std::vector<QString> legacyFolders,
                   std::shared_ptr<codex::LegacyOwnerVerifier> legacyOwnerVerifier,
                   std::shared_ptr<codex::NativeActivitySource> activitySource,
                   std::shared_ptr<codex::CodexRpc> codex, ProjectClientFactory projectClients,
                   SessionStoreOptions storeOptions = {});
    ~SessionService();
    SessionService(const SessionService&) = delete;
    SessionService& operator=(const SessionService&) = delete;

    // Loads the store and subscribes to Codex; memoised, never retried. Fails with
    // runtime_closed after close, or with the failure of a step.
    QCoro::Task<> start();
    // Refuses new work, closes the activity source and every Codex client, waits for the work
    // in flight, closes the store and the event stream. Memoised. Every step runs even when an
    // earlier one failed; the first failure is rethrown at the end.
    QCoro::Task<> close();

    // Answers one session-protocol request; a thrown failure becomes the phone's rpc_error.
    QCoro::Task<Map> handle(std::string type, Map message, std::string clientId);

    // Events {type, payload}, delivered later through the loop in emission order.
    platform::BroadcastStream<Map>& events() { return m_events; }

    void setExtensionHandler(ExtensionHandler handler) { m_extensionHandler = std::move(handler); }
    void setAttachmentValidator(AttachmentValidator validator) {
        m_attachmentValidator = std::move(validator);
    }
    const AttachmentValidator& attachmentValidator() const { return m_attachmentValidator; }

    // The agent as clients see it; waits for the start. Fails with agent_not_found.
    QCoro::Task<Map> resolveAgent(std::string agentId);
    // Forgets the client's timeline subscriptions.
    void disconnectClient(const std::string& clientId);

    // The Codex thread behind an agent id ("codex-local:" ids included), read whole; one read per
    // thread id at a time; a thread without turns for an agent whose unused thread Codex forgot.
    // Wait for the start; fail with agent_not_found, invalid_thread and the codes of the history
    // reads.
    QCoro::Task<SharedThread> readThreadForAgent(std::string agentId);
    QCoro::Task<SharedThread> readNativeThread(std::string threadId);

    // Asks for the agent's title to be refreshed from its thread. Fails with agent_not_found.
    void queueTitleRefresh(const std::string& agentId);

    // The thread id of an agent record; fails for a record without one.
    static std::string threadId(const Map& record);
    // The same, or null for a record without one.
    static const platform::json::string* threadHandle(const Map& record);
    // The stored agent bound to `thread` (the first, in store order), or none.
    std::optional<std::string> agentOfThread(std::string_view thread) const;

    // A copy of the project record, after the registry was saved if it changed. Fails with
    // invalid_project.
    QCoro::Task<Map> registerProject(QString folder);
    std::vector<Map> registeredProjects() const;

    // Asks the legacy owner verifier about an imported legacy agent and keeps its reason in the
    // record. Waits for the start; fails with agent_not_found.
    QCoro::Task<codex::LegacyOwnerProof> verifyLegacyOwnership(std::string agentId);
    // The legacy import's warnings, each once, in the order first met; every running catalog
    // reports them.
    const std::vector<std::string>& importWarnings() const { return m_importWarnings; }

    // Saves a change the caller made in memory. When the write fails, `undo` takes the change
    // back, the store is saved again so that the file follows memory, and the write's failure is
    // thrown: what a phone hears failed must not come back with the next start.
    QCoro::Task<> saveOrUndo(std::function<void()> undo);
    // Forgets everything of one agent: its record, the store's entries keyed by it and its live
    // state (its deletion, or a new agent that could not be saved).
    void forgetAgent(const std::string& agentId);

    // Marks the agent's creation, fork, rename, archive or deletion as under way while it lives.
    // Codex tells of such a change (`thread/started`, `thread/name/updated`, `thread/archived`)
    // while its save is still running: the phones hear of it from the change itself once the save
    // holds, and of an undone one not at all.
    class ChangeInFlight {
    public:
        ChangeInFlight(SessionService& service, std::string agentId);
        ~ChangeInFlight();
        ChangeInFlight(const ChangeInFlight&) = delete;
        ChangeInFlight& operator=(const ChangeInFlight&) = delete;

    private:
        SessionService& m_service;
        std::shared_ptr<bool> m_alive;
        std::string m_agentId;
    };
    bool changeInFlight(const std::string& agentId) const {
        return m_live.changesInFlight.contains(agentId);
    }

    SessionStore& store() { return *m_store; }
    codex::CodexRpc& codex() { return *m_codex; }
    codex::NativeActivitySource& activitySource() { return *m_activitySource; }
    LiveState& live() { return m_live; }
    ProjectRegistry& projects() { return *m_projects; }
    ModelCatalog& models() { return *m_models; }
    TurnEngine& turns() { return *m_turns; }
    HistoryReader& history() { return *m_history; }
    LegacyImport& legacyImport() { return *m_legacy; }
    codex::LegacyOwnerVerifier& legacyOwnerVerifier() { return *m_legacyOwnerVerifier; }
    const std::string& epoch() const { return m_epoch; }
    bool isClosed() const { return m_closed; }

    // The service's state shared by the handlers of its parts.
    // Runs `action` after every earlier action of the same lane; fails with runtime_closed when
    // its turn comes after close. A failure reaches this caller only.
    template <typename Action> auto serial(const std::string& laneKey, Action action) {
        return m_lanes.run(laneKey, [this, action = std::move(action)]() mutable {
            if (m_closed)
                throw RuntimeException("runtime_closed");
            return action();
        });
    }
    void emitEvent(std::string type, Map payload);
    // Emits "agent_update" with the projection of `record` made now.
    void changed(const Map& record);

    // The stored record; fails with agent_not_found.
    Map& agent(const std::string& agentId);

    // Threads other Codex clients drive, read once for a batch of projections; empty while the
    // activity source is not ready.
    using ActivityRows = std::map<std::string, Map>;
    ActivityRows activityRows() const;
    Map projectManagedAgent(const Map& record);
    Map projectManagedAgent(const Map& record, const ActivityRows& rows);
    std::optional<Map> nativeManagedActivity(const Map& record) const;
    std::optional<Map> nativeManagedActivity(const Map& record, const ActivityRows& rows) const;
    bool agentReadOnly(const Map& record) const;
    // The preview a projection of the record shows, if any.
    const std::string* projectedPreview(const Map& record) const;
    // Fails with the code that forbids changes of the agent.
    void requireWritable(const std::string& agentId) const;
    // The recovery that applies to the agent: the global one, else its own.
    const Map* recoveryFor(const std::string& agentId) const;

private:
    struct ServedRequest;

    QCoro::Task<> runStart();
    QCoro::Task<> runClose();
    // A save the store refused answers with the refusal's code (session_store_too_large).
    QCoro::Task<Map> dispatchRequest(std::string type, Map message, std::string clientId);
    QCoro::Task<Map> route(std::string type, Map message, std::string clientId);
    QCoro::Task<Map> fetchAgent(Map message);
    QCoro::Task<Map> setTimelineSubscription(Map message, std::string clientId);
    QCoro::Task<Map> cancelAgent(Map message);
    QCoro::Task<Map> manage(std::string type, std::string agentId, Map message);
    QCoro::Task<> deleteAgent(std::string agentId);
    QCoro::Task<Map> providers(std::string type, Map message, std::string clientId);
    QCoro::Task<Map> createAgent(Map message, std::string clientId);
    QCoro::Task<Map> forkAgent(Map message, std::string clientId);
    QCoro::Task<Map> sendMessage(Map message, std::string clientId);
    QCoro::Task<Map> answerPermission(Map message, std::string clientId);
    QCoro::Task<Map> extension(std::string type, Map message, std::string clientId,
                               const char* unavailableCode);

    QString m_dataFolder;
    std::vector<QString> m_legacyFolders;
    std::shared_ptr<codex::LegacyOwnerVerifier> m_legacyOwnerVerifier;
    std::shared_ptr<codex::NativeActivitySource> m_activitySource;
    std::shared_ptr<codex::CodexRpc> m_codex;
    std::unique_ptr<SessionStore> m_store;
    ExtensionHandler m_extensionHandler;
    AttachmentValidator m_attachmentValidator;
    platform::BroadcastStream<Map> m_events;
    std::map<std::string, std::vector<std::string>> m_timelineSubscriptions;
    platform::KeyedLanes<std::string> m_lanes;

    LiveState m_live;
    std::vector<std::string> m_importWarnings;
    // Creations and forks in flight under their keys, with each fork's source agent.
    platform::SharedByKey<std::string, Map> m_creationsInFlight;
    // Under each running fork, the agent it forks.
    platform::SharedByKey<std::string, Map, std::string> m_forksInFlight;

    std::unique_ptr<ProjectRegistry> m_projects;
    std::unique_ptr<ModelCatalog> m_models;
    std::unique_ptr<QuotaReader> m_quota;
    std::unique_ptr<TurnEngine> m_turns;
    std::unique_ptr<HistoryReader> m_history;
    std::unique_ptr<AgentFactory> m_factory;
    std::unique_ptr<LegacyImport> m_legacy;
    std::unique_ptr<SessionCatalog> m_catalog;

    std::vector<platform::Future<void>> m_requestsInFlight;
    platform::Subscription m_notificationSubscription;
    platform::Subscription m_requestSubscription;
    std::string m_epoch;
    platform::Memo<void> m_start;
    platform::Memo<void> m_close;
    bool m_closed = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace tolvane::session
