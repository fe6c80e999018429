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
                                      const std::map<std::string, const Map*>& items,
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

    // A phone's message on its way to becoming a turn, filled in as the send's steps learn it.
    struct OutgoingMessage {
        std::string agentId;
        std::string messageId;
        // Agent id ":" message id: the key of the message's receipt.
        std::string receiptKey;
        std::string text;
        // Whether the agent had no user message yet: its thread then takes a preview title.
        bool firstMessage = false;
        // The checked attachments, in the order the check gave them.
        platform::json::array descriptors;
        // turn/steer into `expectedTurnId` (the agent's active turn) instead of turn/start.
        bool steer = false;
        std::string expectedTurnId;
    };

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
    // The send's steps, in order.
    OutgoingMessage readMessage(const std::string& agentId, const Map& message) const;
    // The answer of a message id seen before, when its receipt or the thread settles it.
    QCoro::Task<std::optional<Map>> settleRepeat(OutgoingMessage outgoing, SendOptions options);
    QCoro::Task<platform::json::array> attachmentsOf(std::string clientId, std::string agentId,
                                                     Map message);
    QCoro::Task<> resumeForSend(std::string agentId);
    void chooseTurnKind(OutgoingMessage& outgoing, const Map& message) const;
    // Saves the "sending" receipt before any turn call; a failed save leaves no receipt.
    QCoro::Task<> saveSendingReceipt(std::string receiptKey, std::string messageId);
    QCoro::Task<Map> startTurn(OutgoingMessage outgoing, platform::json::array input,
                               std::optional<Map> policy);
    // The turn call, retried after exhausted descriptors, then its answer.
    QCoro::Task<Map> requestTurn(OutgoingMessage outgoing, platform::json::array input,
                                 std::optional<Map> policy);
    // After a failed turn call: a rejected message is as unsent as before, any other is unknown.
    QCoro::Task<> markUnsettled(std::string receiptKey, std::exception_ptr failure);
    QCoro::Task<Map> finishSend(OutgoingMessage outgoing, Map reply);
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
    // A Codex notification about the thread of one agent.
    struct AgentNotification {
        std::string method;
        std::string agentId;
        const Map& fields;
        // The agent's active turn when the notification came.
        std::optional<std::string> active;
    };
    // The link's own notifications; whether `method` was one.
    bool onRuntimeNotification(const std::string& method, const platform::json::value* params);
    // None for a notification without params or about a thread no agent holds.
    std::optional<AgentNotification> aboutAgent(std::string method,
                                                const platform::json::value* params) const;
    void settleRecovery(const AgentNotification& about);
    // Whether the agent changed.
    bool applyNotification(const AgentNotification& about);
    void onTurnError(const AgentNotification& about);
    bool onTurnStarted(const AgentNotification& about);
    bool onTurnCompleted(const AgentNotification& about);
    void onItem(const AgentNotification& about);
    void onDelta(const AgentNotification& about);
    void onPlan(const AgentNotification& about);
    bool onThreadName(const AgentNotification& about);
    void onRequestResolved(const AgentNotification& about);
    bool turnEnded(const std::string& agentId, const std::string& turnId) const;
    void rememberItemTurn(const AgentNotification& about, const std::string& itemId);
    void onConnectionChange(const std::string& method, const platform::json::value* params);
    void onDisconnected();

    SessionService& m_service;
    // Insertion order of the terminal-turn and attention memories, which the shared live state
    // keeps as plain sets; stale ids (the memory was dropped meanwhile) are skipped.
    std::map<std::string, std::deque<std::string>> m_terminalOrder;
    std::map<std::string, std::deque<std::string>> m_attentionOrder;
};

} // namespace tolvane::session
