#pragma once

// The bodies of the agent requests a phone sends most, for the suites that drive the desktop
// through a phone.
#include "platform/json.h"

#include <QString>

#include <string>

namespace testing_phone {

// agent.create.request for a Codex agent working in `cwd`.
inline platform::json::object createAgentRequest(const QString& cwd) {
    return {{"config", platform::json::object{{"provider", "codex"}, {"cwd", cwd.toStdString()}}}};
}

// The body of a request about one agent.
inline platform::json::object agentIdRequest(const std::string& agentId) {
    return {{"agentId", agentId}};
}

} // namespace testing_phone
