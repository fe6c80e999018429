#pragma once

#include "platform/json.h"
#include "tolvane/codex/codex_rpc.h"

#include <QCoroTask>

#include <string>

namespace tolvane::session {

class SessionService;

// Turns: sending a phone's message as a Codex turn, following Codex's notifications into agent
// state and events, and turning approvals, questions and forms into permission requests.
class TurnEngine {
public:
    using Map = platform::json::object;

    explicit TurnEngine(SessionService& service);
    ~TurnEngine();

    // "send_agent_message_request", inside the agent's lane (the dispatch has answered an
    // accepted receipt and checked writability already): {accepted: true, turnId}.
    QCoro::Task<Map> send(std::string agentId, Map message, std::string clientId);
    // "agent_permission_response"; the dispatch shares one answer per request key.
    QCoro::Task<Map> answerPermission(Map message, std::string clientId);

    // Codex's notifications (the link's "runtime/..." ones included) and server requests.
    void onNotification(const Map& notification);
    void onServerRequest(const codex::CodexServerRequest& request);

    // Drops the agent's pending asynchronous questions, each with "agent_permission_resolved":
    // another Codex client now drives its thread.
    void retireAsyncQuestions(const std::string& agentId);
};

} // namespace tolvane::session
