#pragma once

#include "platform/json.h"
#include "tolvane/session/shared_thread.h"

#include <QCoroTask>

#include <optional>
#include <string>

namespace tolvane::session {

class SessionService;

// New agents: on a new Codex thread in a registered project, or forked from another agent.
// Both start in permission mode "auto" with Codex asked for on-request approvals by the user in
// a workspace-write sandbox. Neither runs in an agent lane.
class AgentFactory {
public:
    using Map = platform::json::object;

    explicit AgentFactory(SessionService& service);
    ~AgentFactory();
    AgentFactory(const AgentFactory&) = delete;
    AgentFactory& operator=(const AgentFactory&) = delete;

    // "agent.create.request"; with a creation key the outcome is recorded in the store. The
    // dispatch shares a creation in flight and answers a recorded key: {agent} (a copy of the
    // stored record). Registers the folder of `config.cwd` as a project first (it stays
    // registered whatever follows). Fails with invalid_config for a `config` that is not a map
    // with provider "codex" and a text cwd; invalid_project for a folder that is not a local
    // absolute path of an existing folder; agent_creation_unknown when Codex's answer names no
    // thread; with Codex's failure of thread/start. Nothing is stored unless it succeeds.
    QCoro::Task<Map> create(Map message, std::optional<std::string> creationKey);

    // "agent.fork.request" under its fork key (the dispatch shares a fork in flight):
    // {agent, sourceAgentId}. The attempt is saved before Codex is asked, so the key stays
    // answered across restarts: an accepted fork answers its agent's projection without a Codex
    // call; an attempt whose outcome is not known fails with agent_fork_result_unknown for good;
    // a fork Codex refused with no effect leaves no record and may be retried. Fails with
    // idempotency_key_conflict when the key was used with another source; invalid_request for
    // a bad title; invalid_project; codex_history_unavailable when the fork turn has no id;
    // agent_fork_source_empty when the source is an agent whose unused thread Codex forgot;
    // agent_fork_result_unknown when Codex's answer does not describe a new idle thread; the
    // codes of resolveAgent, of the thread read and of Codex.
    QCoro::Task<Map> fork(Map message, std::string forkKey);

private:
    // The whole thread of a fork's source (`source` as resolveAgent gives it).
    QCoro::Task<SharedThread> readSource(std::string sourceAgentId, Map source);
    // Steps of a fork after its attempt was saved; their failure decides the record's fate.
    QCoro::Task<Map> completeFork(std::string forkKey, std::string sourceAgentId, Map source,
                                  SharedThread thread, Map project, Map forkPoint,
                                  std::optional<std::string> title);

    SessionService& m_service;
};

} // namespace tolvane::session
