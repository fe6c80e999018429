#pragma once

#include "platform/json.h"

#include <QCoroTask>

#include <optional>
#include <string>

namespace tolvane::session {

class SessionService;

// New agents: on a new Codex thread in a registered project, or forked from another agent.
class AgentFactory {
public:
    using Map = platform::json::object;

    explicit AgentFactory(SessionService& service);
    ~AgentFactory();

    // "agent.create.request"; with a creation key the outcome is recorded in the store. The
    // dispatch shares a creation in flight and answers a recorded key: {agent}.
    QCoro::Task<Map> create(Map message, std::optional<std::string> creationKey);
    // "agent.fork.request" under its fork key (the dispatch shares a fork in flight):
    // {agent, sourceAgentId}.
    QCoro::Task<Map> fork(Map message, std::string forkKey);
};

} // namespace tolvane::session
