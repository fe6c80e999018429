#pragma once

#include "platform/json.h"
#include "tolvane/codex/codex_rpc.h"

#include <QCoroTask>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tolvane::session {

class SessionService;

struct SendOptions {
    // A repeated message id that the thread does not show is sent again, its receipt dropped:
    // the answer of a question, which the user must be able to give again once the thread shows
    // that Codex never got it.
    bool retryWhenNotTaken = false;
};

// Turns: sending a phone's message as a Codex turn, following Codex's notifications into agent
// state and events, and turning approvals, questions and forms into permission requests.
//
// Runs on the loop thread; owned by the service, which outlives every task started here.
class TurnEngine {
public:
    using Map = platform::json::object;

    explicit TurnEngine(SessionService& service);
    ~TurnEngine();
    TurnEngine(const TurnEngine&) = delete;
    TurnEngine& operator=(const TurnEngine&) = delete;

    // "send_agent_message_request", inside the agent's lane (the dispatch has answered an
    // accepted receipt and checked writability already): {accepted: true, turnId}. Fails with
    // the codes of requireWritable, agent_archived, invalid_message, invalid_message_id,
    // command_result_unknown, attachment_not_found (and the attachment check's own codes),
    // empty_message, turn_not_active, turn_already_active, and Codex's codes.
    // A repeated message id whose receipt is not accepted is looked for in the thread; not
    // found, it fails with command_result_unknown unless `options.retryWhenNotTaken`.
    QCoro::Task<Map> send(std::string agentId, Map message, std::string clientId,
                          SendOptions options = {});
    // "agent_permission_response"; the dispatch shares one answer per request key. Fails with
    // invalid_request, the codes of requireWritable, permission_not_found, invalid_permission,
    // invalid_permission_action, invalid_answers, the codes of `send` for a question's answer
    // and Codex's codes; a failed answer changes nothing.
    QCoro::Task<Map> answerPermission(Map message, std::string clientId);

    // Codex's notifications (the link's "runtime/..." ones included) and server requests.
    // Never fail.
    void onNotification(const Map& notification);
    void onServerRequest(const codex::CodexServerRequest& request);

    // Drops the agent's pending asynchronous questions, each with "agent_permission_resolved":
    // another Codex client now drives its thread.
    void retireAsyncQuestions(const std::string& agentId);
    // Raises the asynchronous question an item holds, once; from history only the questions
    // that were pending when the service last ran.
    void receiveAsyncQuestion(const std::string& agentId, const Map& item,
                              bool fromHistory = false);
    // Settles the pending questions whose answer message the thread already shows.
    void reconcileAsyncAnswerReceipts(const std::string& agentId,
                                      const std::map<std::string, Map>& items,
                                      const std::map<std::string, std::string>& itemTurns);
    // Takes over the question resolutions a legacy record carried; whether anything changed
    // (the caller saves). Fails with agent_not_found.
    bool migrateQuestionResolutions(const std::string& agentId, const Map& persistence);

    // Caches the workspace-write policy of a Codex thread reply's `sandbox` value, when it is
    // one (thread/resume, thread/start, thread/fork).
    void rememberWorkspacePolicy(const std::string& agentId, const platform::json::value& sandbox);
    // The workspace-write policy of a Codex sandbox source, `cwd` first among its roots.
    static Map workspaceProjection(const Map& source, const std::string* cwd);

    // A turn's final status, at most 256 per agent (the oldest goes first).
    void rememberTerminalTurn(const std::string& agentId, const std::string& turnId,
                              const std::string& status);
    // The "finished" or "error" attention of an ended turn, at most once per turn.
    void terminalAttention(const std::string& agentId, const std::string& turnId,
                           const std::string& status);
    void attention(const std::string& agentId, const std::string& reason);

private:
    using Action = std::function<QCoro::Task<platform::json::value>()>;

    // The agent once its active turn ended: idle, or error after a failure, and the turn's
    // attention.
    void endTurn(Map& record, const std::string& agentId, const std::string& turnId,
                 const std::string& status);

    // Sending.
    // The answer of a message the thread shows, its receipt accepted; none when the thread does
    // not show it and `retryWhenNotTaken` (the receipt is then dropped).
    QCoro::Task<std::optional<Map>> settleFromThread(std::string agentId, std::string messageId,
                                                     std::string receiptKey,
                                                     bool retryWhenNotTaken);
    QCoro::Task<> migrateServiceTier(std::string agentId);
    QCoro::Task<platform::json::array> checkAttachments(std::string clientId, std::string agentId,
                                                        platform::json::array attachments);
    QCoro::Task<platform::json::value> validate(std::string clientId, std::string agentId,
                                                platform::json::array attachments);
    QCoro::Task<> resume(std::string agentId);
    QCoro::Task<> startAfresh(std::string agentId);
    QCoro::Task<platform::json::value> resumeValue(std::string agentId);
    QCoro::Task<Map> workspacePolicy(std::string agentId);
    QCoro::Task<platform::json::value> turnCall(std::string agentId, bool steer,
                                                std::string expectedTurnId,
                                                platform::json::array input, std::string messageId,
                                                std::optional<Map> policy);
    QCoro::Task<Map> finishSend(std::string agentId, std::string messageId, std::string receiptKey,
                                bool steer, std::string expectedTurnId, bool firstMessage,
                                std::string text, platform::json::array descriptors, Map reply);
    QCoro::Task<platform::json::value>
    retryResourceRejection(Action action, std::optional<std::string> receiptKey);
    bool mayRetry(const std::optional<std::string>& receiptKey) const;
    bool fullAccess(const std::string& agentId);

    // Permissions.
    QCoro::Task<Map> answerServerRequest(std::string agentId, std::string requestId,
                                         codex::CodexServerRequest request, bool allowed,
                                         Map response);
    QCoro::Task<Map> answerAsyncQuestion(std::string agentId, std::string requestId,
                                         codex::CodexServerRequest request, bool allowed,
                                         Map response, std::string clientId);
    QCoro::Task<Map> sendAnswer(std::string agentId, std::string text, std::string messageId,
                                std::string clientId);
    void respondQuietly(platform::json::value id, Map result);
    // Drops a pending request and its record; whether either was there.
    bool dropPending(const std::string& agentId, const std::string& requestId);
    // The same, announced as resolved, with the agent's change when the agent is still there.
    void resolvePermission(const std::string& agentId, const std::string& requestId);

    // Notifications.
    void onConnectionChange(const std::string& method, const platform::json::value* params);
    void onDisconnected();

    SessionService& m_service;
    // Insertion order of the terminal-turn and attention memories, which the shared live state
    // keeps as plain sets; stale ids (the memory was dropped meanwhile) are skipped.
    std::map<std::string, std::deque<std::string>> m_terminalOrder;
    std::map<std::string, std::deque<std::string>> m_attentionOrder;
};

} // namespace tolvane::session
