#pragma once

// The bodies of the agent requests a phone sends most, for the suites that drive the desktop
// through a phone.
#include "platform/json.h"

#include <QString>

#include <string>
#include <string_view>

namespace testing_phone {

// agent.create.request for a Codex agent working in `cwd`.
inline platform::json::object createAgentRequest(const QString& cwd) {
    return {{"config", platform::json::object{{"provider", "codex"}, {"cwd", cwd.toStdString()}}}};
}

// The body of a request about one agent.
inline platform::json::object agentIdRequest(const std::string& agentId) {
    return {{"agentId", agentId}};
}

// send_agent_message_request with `text` for the agent, under the phone's own message id when it
// gives one.
inline platform::json::object sendMessageRequest(const std::string& agentId,
                                                 const std::string& text,
                                                 const std::string& messageId = {}) {
    platform::json::object body{{"agentId", agentId}, {"text", text}};
    if (!messageId.empty())
        body["messageId"] = messageId;
    return body;
}

// agent_permission_response: the person's `behavior` ("allow" or "deny") for the agent's
// permission request `requestId`.
inline platform::json::object permissionResponse(const std::string& agentId,
                                                 const platform::json::value& requestId,
                                                 std::string_view behavior) {
    return {{"agentId", agentId},
            {"requestId", requestId},
            {"response", platform::json::object{{"behavior", behavior}}}};
}

} // namespace testing_phone
