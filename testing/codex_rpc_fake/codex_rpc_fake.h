#pragma once

#include "platform/async/broadcast_stream.h"
#include "platform/async/completion.h"
#include "platform/json.h"
#include "tolvane/codex/codex_rpc.h"
#include "tolvane/codex/codex_rpc_exception.h"

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

// One scripted outcome of a call: a result object or a failure.
class FakeAnswer {
public:
    static FakeAnswer result(platform::json::object result = {});
    // A CodexRpcException with the code's own flag: codex_request_rejected,
    // codex_method_unavailable and the other refusals are rejected; codex_rpc_timeout,
    // codex_disconnected and codex_closed are not.
    static FakeAnswer error(std::string_view code);
    static FakeAnswer error(std::string_view code, bool rejected);
    // Codex answered with a JSON-RPC error: the request had no effect.
    static FakeAnswer rejected(std::string_view code = tolvane::codex::codes::requestRejected);
    // No answer in time / the link was lost: the request may have had its effect.
    static FakeAnswer timeout();
    static FakeAnswer disconnected();
    static FakeAnswer failure(std::exception_ptr error);

    // Codex's notification that follows this answer on the wire, as `thread/started` follows the
    // answer to `thread/start`; several follow in the order added.
    FakeAnswer then(std::string method, platform::json::object params) &&;

    bool failed() const { return m_error != nullptr; }
    // The result, or the failure thrown.
    platform::json::object take() const;
    const std::vector<std::pair<std::string, platform::json::object>>& followers() const {
        return m_followers;
    }

private:
    platform::json::object m_result;
    std::exception_ptr m_error;
    std::vector<std::pair<std::string, platform::json::object>> m_followers;
};

struct FakeCall {
    std::size_t sequence; // shared with FakeResponse: the order of calls and answers
    std::string method;
    std::optional<platform::json::object> params;
};

struct FakeResponse {
    std::size_t sequence;
    platform::json::value id;
    platform::json::object result;
};

// An in-process CodexRpc for unit tests of its users, scripted per method.
//
// A call takes the first answer queued for its method; with none queued, the method's handler
// or fixed answer; with neither, the default answer (codex_method_unavailable, rejected, as
// Codex answers a method it does not know). Answers arrive through the loop, never inside
// `call`. A call before `start` starts the link first, so a start failure fails the call.
// While a method is held, its calls take their answer but keep it until the test releases it.
//
// After `close`: `start` and `call` fail with codex_closed, `respond` with codex_disconnected,
// held calls fail with codex_disconnected and both streams are closed.
// The logs record every attempt, successful or not, in order. With PELVARO_CODEX_TRAFFIC naming a
// file, every call is also appended to it as the JSON-RPC request a real link would write, and
// every answer to a server request as {answer: the request's method, id, result}.
class FakeCodexRpc : public tolvane::codex::CodexRpc {
public:
    using Handler = std::function<FakeAnswer(const std::optional<platform::json::object>& params)>;

    FakeCodexRpc() = default;
    ~FakeCodexRpc() override;
    FakeCodexRpc(const FakeCodexRpc&) = delete;
    FakeCodexRpc& operator=(const FakeCodexRpc&) = delete;

    // Scripting.
    void answer(const std::string& method, FakeAnswer answer);
    void answer(const std::string& method, Handler handler);
    void enqueue(const std::string& method, FakeAnswer answer);
    void setDefaultAnswer(FakeAnswer answer);

    void hold(const std::string& method);
    // Later calls answer at once again; calls already held stay held.
    void unhold(const std::string& method);
    // Held calls of one method, or of all methods for an empty name.
    std::size_t heldCount(std::string_view method = {}) const;
    // Releases the oldest held call of the method with its own answer or with `replacement`.
    // False when none is held.
    bool release(std::string_view method, std::optional<FakeAnswer> replacement = std::nullopt);
    std::size_t releaseAll(std::string_view method,
                           std::optional<FakeAnswer> replacement = std::nullopt);

    // Codex speaking first.
    void notify(std::string method, platform::json::object params = {});
    void request(platform::json::value id, std::string method, platform::json::object params = {});

    // The next starts fail with these, one each, in order; a failed start leaves the link
    // unstarted.
    void failNextStart(FakeAnswer failure);
    // The next answers to server requests fail with these, one each, in order.
    void failNextRespond(FakeAnswer failure);
    // The next reconnects fail with these, one each, in order.
    void failNextReconnect(FakeAnswer failure);

    // Starts attempted while not started (each would be a new Codex process), and close calls.
    int startCount() const { return m_startCount; }
    int closeCount() const { return m_closeCount; }
    int reconnectCount() const { return m_reconnectCount; }
    bool isStarted() const { return m_started; }
    bool isClosed() const { return m_closed; }

    const std::vector<FakeCall>& calls() const { return m_calls; }
    std::vector<FakeCall> calls(std::string_view method) const;
    std::size_t callCount(std::string_view method) const;
    const std::vector<FakeResponse>& responses() const { return m_responses; }
    void clearLogs();

    platform::BroadcastStream<platform::json::object>& notifications() override;
    platform::BroadcastStream<tolvane::codex::CodexServerRequest>& requests() override;
    QCoro::Task<> start() override;
    QCoro::Task<platform::json::object>
    call(std::string method, std::optional<platform::json::object> params = std::nullopt) override;
    QCoro::Task<> respond(platform::json::value id, platform::json::object result) override;
    // Counts the call; a started link announces what a real one does ("runtime/disconnected",
    // "runtime/reconnecting", "runtime/reconnected", or "runtime/reconnect_failed" for a
    // scripted failure) and is done only after the loop has delivered those notifications.
    QCoro::Task<> reconnect() override;
    QCoro::Task<> close() override;

private:
    struct Script {
        std::deque<FakeAnswer> queued;
        Handler handler;
    };
    struct HeldCall {
        std::string method;
        FakeAnswer answer;
        platform::Completion<platform::json::object> outcome;
    };

    FakeAnswer answerFor(const std::string& method,
                         const std::optional<platform::json::object>& params);
    // Settles the call through the loop, as an answer read from a pipe would, and then sends the
    // notifications that follow it.
    void deliverLater(platform::Completion<platform::json::object> outcome, FakeAnswer answer);
    void startNow();

    std::map<std::string, Script, std::less<>> m_scripts;
    FakeAnswer m_defaultAnswer = FakeAnswer::error(tolvane::codex::codes::methodUnavailable, true);
    std::set<std::string, std::less<>> m_heldMethods;
    std::deque<HeldCall> m_held;
    std::deque<FakeAnswer> m_startFailures;
    std::deque<FakeAnswer> m_respondFailures;
    std::deque<FakeAnswer> m_reconnectFailures;
    platform::BroadcastStream<platform::json::object> m_notifications;
    platform::BroadcastStream<tolvane::codex::CodexServerRequest> m_requests;
    std::vector<FakeCall> m_calls;
    std::vector<FakeResponse> m_responses;
    // The method of each server request this fake sent, by its id as JSON text.
    std::map<std::string, std::string> m_requestMethods;
    std::size_t m_sequence = 0;
    int m_startCount = 0;
    int m_closeCount = 0;
    int m_reconnectCount = 0;
    bool m_started = false;
    bool m_closed = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace testing_support
