#pragma once

#include "platform/async/broadcast_stream.h"
#include "platform/async/completion.h"
#include "platform/async/shared_by_key.h"
#include "platform/json.h"
#include "tolvane/codex/codex_rpc.h"

#include <QString>

#include <QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::session {

class SessionService;

// Models, thinking options, modes and service tiers per project folder, read through one Codex
// client per folder, and their application to agents.
//
// Runs on the loop thread. Model reads of all folders run one at a time in the service's models
// lane; requests for the same folder text share one read unless they ask for a refresh.
class ModelCatalog {
public:
    using Map = platform::json::object;

    using ProjectClientFactory = std::function<std::unique_ptr<codex::CodexRpc>(QString folder)>;

    // At most this many per-project clients are kept; the oldest is closed for a new folder.
    static constexpr std::size_t maxProjectClients = 16;

    // `projectClients` makes the client of one project folder (its path with links resolved);
    // the client is started by its first call.
    ModelCatalog(SessionService& service, ProjectClientFactory projectClients);
    ~ModelCatalog();
    ModelCatalog(const ModelCatalog&) = delete;
    ModelCatalog& operator=(const ModelCatalog&) = delete;

    // "list_provider_models_request" (and the refresh of "refresh_providers_snapshot_request"):
    // {provider: "codex", models}, read through the client of `cwd` (the main client without
    // one). Fails with unsupported_provider for a provider other than "codex"; invalid_project
    // for a `cwd` that is not a local absolute path of an existing folder (UNC and device paths
    // are refused before the file system is touched); runtime_closed when the service closed
    // while the folder's client was prepared; with the failure of Codex's `model/list`.
    QCoro::Task<Map> models(Map message);
    // "agent.config.apply.request", inside the agent's lane: {accepted: true, agent}. Fails with
    // invalid_settings, permissions_unsupported, invalid_model, invalid_service_tier,
    // invalid_effort, the codes of requireWritable and those of `models`; a failure leaves the
    // record unchanged.
    QCoro::Task<Map> configure(std::string agentId, Map message);
    // Closes every per-project client, one after another in creation order, then forgets them
    // and the model reads in flight. Every client is closed even when one fails; the first
    // failure is rethrown.
    QCoro::Task<> closeClients();

private:
    using Client = std::shared_ptr<codex::CodexRpc>;

    QCoro::Task<Map> readModels(Map message);
    QCoro::Task<Client> projectClient(QString folder, bool refresh);
    QCoro::Task<> evict(std::string key);
    // Logs the missing saved defaults of a client's Codex once per process.
    void noteWithoutSavedDefaults(codex::CodexRpc& client, const codex::CodexRpcException& failure);
    void forgetWithoutSavedDefaults(const codex::CodexRpc* client);

    SessionService& m_service;
    ProjectClientFactory m_projectClients;
    // Path key → client, in creation order. Shared so that a read still running when a client
    // is evicted or closed keeps it alive until the read has seen the close.
    std::vector<std::pair<std::string, Client>> m_clients;
    // Folder text of the request → its model read.
    platform::SharedByKey<std::string, Map> m_readsInFlight;
    // Clients whose Codex refused `getUserSavedConfig`, each with the watch that forgets it when
    // that Codex process goes; the pinned Codex lacks the method, and every model read asks.
    std::map<const codex::CodexRpc*, platform::Subscription> m_withoutSavedDefaults;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// Whether a folder named by a phone may be used at all: a local absolute path under the host's
// rules, with no UNC or device form ("\\server\share", "\\?\", "\\.\", or "//" spellings), whose
// very probing would make the system reach another host with the user's credentials. Touches
// no file.
bool isLocalFolderPath(const QString& folder);

// The resolved path of an existing local folder. Fails with invalid_project; a remote spelling
// is refused before the file system sees it, since probing it already reaches another host.
QString resolveLocalFolder(const QString& folder);

} // namespace tolvane::session
