#pragma once

#include "platform/json.h"
#include "tolvane/codex/codex_rpc.h"

#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <string>

namespace tolvane::session {

class SessionService;

// Models, thinking options, modes and service tiers per project folder, read through one Codex
// client per folder, and their application to agents.
class ModelCatalog {
public:
    using Map = platform::json::object;

    using ProjectClientFactory = std::function<std::unique_ptr<codex::CodexRpc>(QString folder)>;

    // `projectClients` makes the client of one project folder (at most 16 are kept).
    ModelCatalog(SessionService& service, ProjectClientFactory projectClients);
    ~ModelCatalog();

    // "list_provider_models_request" (and the refresh of "refresh_providers_snapshot_request"):
    // {provider: "codex", models}.
    QCoro::Task<Map> models(Map message);
    // "agent.config.apply.request", inside the agent's lane: {accepted: true, agent}.
    QCoro::Task<Map> configure(std::string agentId, Map message);
    // Closes every per-project client, one after another in creation order, then forgets them.
    QCoro::Task<> closeClients();
};

} // namespace tolvane::session
