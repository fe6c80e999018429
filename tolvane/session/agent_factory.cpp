#include "tolvane/session/agent_factory.h"

#include "tolvane/session/runtime_exception.h"

namespace tolvane::session {

AgentFactory::AgentFactory(SessionService&) {}
AgentFactory::~AgentFactory() = default;

QCoro::Task<AgentFactory::Map> AgentFactory::create(Map, std::optional<std::string>) {
    throw RuntimeException("unsupported_command");
    co_return Map{};
}

QCoro::Task<AgentFactory::Map> AgentFactory::fork(Map, std::string) {
    throw RuntimeException("unsupported_command");
    co_return Map{};
}

} // namespace tolvane::session
