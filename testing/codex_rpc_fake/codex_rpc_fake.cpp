/*
 * Answers Codex calls from scripts kept in memory and plays Codex's own notifications and requests
 * on two streams. A call is logged, starts the link if needed, gets its answer from answerFor, and
 * then either waits in m_held or goes to deliverLater, which settles it from the event loop.
 * Scripted failures of starts, responses and reconnects are FakeAnswer objects too, and take()
 * throws what they carry. Closing is final: nothing here resets m_closed.
 */
#include "testing/codex_rpc_fake/codex_rpc_fake.h"

#include "platform/async/event_loop.h"

#include <QFile>
#include <QString>

namespace testing_support {

namespace json = platform::json;
using tolvane::codex::CodexRpcException;
namespace codes = tolvane::codex::codes;

FakeAnswer FakeAnswer::result(json::object result) {
    FakeAnswer answer;
    answer.m_result = std::move(result);
    return answer;
}

FakeAnswer FakeAnswer::error(std::string_view code) {
    return failure(std::make_exception_ptr(CodexRpcException(std::string(code))));
}

FakeAnswer FakeAnswer::error(std::string_view code, bool rejected) {
    return failure(std::make_exception_ptr(CodexRpcException(std::string(code), rejected)));
}

FakeAnswer FakeAnswer::rejected(std::string_view code) {
    return error(code, true);
}

FakeAnswer FakeAnswer::timeout() {
    return error(codes::rpcTimeout, false);
}

FakeAnswer FakeAnswer::disconnected() {
    return error(codes::disconnected, false);
}

FakeAnswer FakeAnswer::failure(std::exception_ptr error) {
    FakeAnswer answer;
    answer.m_error = std::move(error);
    return answer;
}

// Callable only on an rvalue, so it chains onto a factory such as FakeAnswer::result(...). The
// followers belong to the answer: deliverLater sends them even when the answer is a failure.
FakeAnswer FakeAnswer::then(std::string method, json::object params) && {
    m_followers.emplace_back(std::move(method), std::move(params));
    return std::move(*this);
}

json::object FakeAnswer::take() const {
    if (m_error)
        std::rethrow_exception(m_error);
    return m_result;
}

namespace {

// Appends one message to the traffic file named by PELVARO_CODEX_TRAFFIC, when there is one, so
// that what the system writes to Codex can be checked against Codex's own schema afterwards.
void recordTraffic(const json::object& message) {
    const QString path = qEnvironmentVariable("PELVARO_CODEX_TRAFFIC");
    if (path.isEmpty())
        return;
    QFile file(path);
    if (!file.open(QIODevice::Append))
        qFatal("cannot append to the Codex traffic file %s", qPrintable(path));
    std::string line = platform::dumpJson(message);
    line.push_back('\n');
    // One write per line: several test processes may append to one file at once.
    if (file.write(line.data(), qint64(line.size())) != qint64(line.size()))
        qFatal("cannot append to the Codex traffic file %s", qPrintable(path));
}

} // namespace

void FakeCodexRpc::deliverLater(platform::Completion<json::object> outcome, FakeAnswer answer) {
    // The lambda shares the m_alive flag because it may run after the fake is gone: it then still
    // settles the outcome, which it holds itself, but must not touch this.
    platform::post([this, alive = m_alive, outcome, answer = std::move(answer)]() mutable {
        try {
            outcome.complete(answer.take());
        } catch (...) {
            outcome.fail(std::current_exception());
        }
        // Read after the outcome is settled, so the answer precedes its followers and a fake
        // destroyed in the meantime sends none.
        if (*alive)
            for (const auto& [method, params] : answer.followers())
                notify(method, params);
    });
}

// Clears the shared flag first, so deliveries already posted skip their notifications. m_held is
// emptied before the failures go out, so code reacting to one cannot disturb the loop.
FakeCodexRpc::~FakeCodexRpc() {
    *m_alive = false;
    // Nobody is left to release them: awaiters learn that the link is gone.
    for (auto& held : std::exchange(m_held, {}))
        held.outcome.fail(CodexRpcException(std::string(codes::disconnected)));
}

// A fixed answer is a handler that ignores its params and returns a copy, followers included, on
// each call. It replaces an earlier handler; answers already queued still go first.
void FakeCodexRpc::answer(const std::string& method, FakeAnswer answer) {
    m_scripts[method].handler = [answer = std::move(answer)](const auto&) { return answer; };
}

void FakeCodexRpc::answer(const std::string& method, Handler handler) {
    m_scripts[method].handler = std::move(handler);
}

void FakeCodexRpc::enqueue(const std::string& method, FakeAnswer answer) {
    m_scripts[method].queued.push_back(std::move(answer));
}

void FakeCodexRpc::setDefaultAnswer(FakeAnswer answer) {
    m_defaultAnswer = std::move(answer);
}

void FakeCodexRpc::hold(const std::string& method) {
    m_heldMethods.insert(method);
}

void FakeCodexRpc::unhold(const std::string& method) {
    m_heldMethods.erase(method);
}

std::size_t FakeCodexRpc::heldCount(std::string_view method) const {
    if (method.empty())
        return m_held.size();
    std::size_t count = 0;
    for (const auto& held : m_held)
        count += held.method == method ? 1 : 0;
    return count;
}

// Matches the name exactly; an empty name does not mean all methods here, unlike in heldCount. A
// replacement stands in for the whole answer, followers included. The method stays held for later
// calls.
bool FakeCodexRpc::release(std::string_view method, std::optional<FakeAnswer> replacement) {
    for (auto held = m_held.begin(); held != m_held.end(); ++held) {
        if (held->method != method)
            continue;
        HeldCall call = std::move(*held);
        m_held.erase(held);
        deliverLater(call.outcome, replacement ? *replacement : call.answer);
        return true;
    }
    return false;
}

std::size_t FakeCodexRpc::releaseAll(std::string_view method,
                                     std::optional<FakeAnswer> replacement) {
    std::size_t released = 0;
    // Ends because release removes the call from m_held at once and only posts its delivery: three
    // held calls return 3 before any has settled.
    while (release(method, replacement))
        ++released;
    return released;
}

void FakeCodexRpc::notify(std::string method, json::object params) {
    json::object notification;
    notification["method"] = std::move(method);
    notification["params"] = std::move(params);
    m_notifications.emit(std::move(notification));
}

void FakeCodexRpc::request(json::value id, std::string method, json::object params) {
    // Stored before id and method are moved away, for respond to look up. JSON text as the key
    // keeps the number 1 and the string "1" apart.
    m_requestMethods[platform::dumpJson(id)] = method;
    m_requests.emit(
        tolvane::codex::CodexServerRequest{std::move(id), std::move(method), std::move(params)});
}

void FakeCodexRpc::failNextStart(FakeAnswer failure) {
    m_startFailures.push_back(std::move(failure));
}

void FakeCodexRpc::failNextRespond(FakeAnswer failure) {
    m_respondFailures.push_back(std::move(failure));
}

void FakeCodexRpc::failNextReconnect(FakeAnswer failure) {
    m_reconnectFailures.push_back(std::move(failure));
}

std::vector<FakeCall> FakeCodexRpc::calls(std::string_view method) const {
    std::vector<FakeCall> matching;
    for (const auto& call : m_calls) {
        if (call.method == method)
            matching.push_back(call);
    }
    return matching;
}

std::size_t FakeCodexRpc::callCount(std::string_view method) const {
    std::size_t count = 0;
    for (const auto& call : m_calls)
        count += call.method == method ? 1 : 0;
    return count;
}

void FakeCodexRpc::clearLogs() {
    m_calls.clear();
    m_responses.clear();
}

platform::BroadcastStream<json::object>& FakeCodexRpc::notifications() {
    return m_notifications;
}

platform::BroadcastStream<tolvane::codex::CodexServerRequest>& FakeCodexRpc::requests() {
    return m_requests;
}

FakeAnswer FakeCodexRpc::answerFor(const std::string& method,
                                   const std::optional<json::object>& params) {
    auto script = m_scripts.find(method);
    if (script == m_scripts.end())
        return m_defaultAnswer;
    if (!script->second.queued.empty()) {
        FakeAnswer next = std::move(script->second.queued.front());
        script->second.queued.pop_front();
        return next;
    }
    // A method that was only enqueued has a script without a handler; once its queue is empty it
    // falls through to the default answer.
    if (script->second.handler)
        return script->second.handler(params);
    return m_defaultAnswer;
}

void FakeCodexRpc::startNow() {
    if (m_closed)
        throw CodexRpcException(std::string(codes::closed));
    if (m_started)
        return;
    ++m_startCount;
    if (!m_startFailures.empty()) {
        FakeAnswer failure = std::move(m_startFailures.front());
        m_startFailures.pop_front();
        // Throws for a failed answer, leaving m_started false. The entry is already popped, so
        // with two failures queued the third attempt succeeds, and all three are counted.
        failure.take();
    }
    m_started = true;
}

QCoro::Task<> FakeCodexRpc::start() {
    startNow();
    co_return;
}

QCoro::Task<json::object> FakeCodexRpc::call(std::string method,
                                             std::optional<json::object> params) {
    // Logged before startNow can throw, so a call refused by a closed or failing link is recorded
    // too. The sequence number doubles as the request id in the traffic file.
    m_calls.push_back(FakeCall{++m_sequence, method, params});
    recordTraffic(
        {{"id", m_sequence}, {"method", method}, {"params", params.value_or(json::object{})}});
    startNow();
    platform::Completion<json::object> outcome;
    // Taken now even if the call will be held: with A and B queued, two held calls own A and B in
    // call order, whatever is queued before their release.
    FakeAnswer answer = answerFor(method, params);
    if (m_heldMethods.contains(method))
        m_held.push_back(HeldCall{std::move(method), std::move(answer), outcome});
    else
        deliverLater(outcome, std::move(answer));
    platform::Future<json::object> result = outcome.future();
    co_return co_await result;
}

QCoro::Task<> FakeCodexRpc::respond(json::value id, json::object result) {
    m_responses.push_back(FakeResponse{++m_sequence, id, result});
    if (auto asked = m_requestMethods.find(platform::dumpJson(id)); asked != m_requestMethods.end())
        recordTraffic({{"answer", asked->second}, {"id", id}, {"result", result}});
    if (m_closed)
        throw CodexRpcException(std::string(codes::disconnected));
    if (!m_respondFailures.empty()) {
        FakeAnswer failure = std::move(m_respondFailures.front());
        m_respondFailures.pop_front();
        failure.take();
    }
    co_return;
}

QCoro::Task<> FakeCodexRpc::reconnect() {
    ++m_reconnectCount;
    if (m_closed)
        throw CodexRpcException(std::string(codes::closed));
    std::optional<FakeAnswer> failure;
    if (!m_reconnectFailures.empty()) {
        failure = std::move(m_reconnectFailures.front());
        m_reconnectFailures.pop_front();
    }
    if (m_started)
        notify("runtime/disconnected");
    // Only held calls fail here; answers that deliverLater has already posted still arrive.
    for (auto& held : std::exchange(m_held, {}))
        held.outcome.fail(CodexRpcException(std::string(codes::disconnected)));
    // Without this, startNow at the end would return early and count no new start. After a
    // scripted failure the link stays unstarted, and the next call tries to start it.
    m_started = false;
    notify("runtime/reconnecting");
    notify(failure ? "runtime/reconnect_failed" : "runtime/reconnected");
    // Done only after the loop delivered the notifications, as they come before a real
    // reconnect's end.
    platform::Completion<void> delivered;
    platform::post([delivered]() mutable { delivered.complete(); });
    co_await delivered.future();
    if (failure) {
        // Throws the scripted exception; the line after covers an entry that holds a result, so
        // the reconnect still fails as announced.
        failure->take();
        throw CodexRpcException(std::string(codes::reconnectFailed), false);
    }
    // Checks m_closed again, as close may have run during the wait, and can meet a queued start
    // failure.
    startNow();
}

QCoro::Task<> FakeCodexRpc::close() {
    ++m_closeCount;
    if (m_closed)
        co_return;
    m_closed = true;
    m_started = false;
    for (auto& held : std::exchange(m_held, {}))
        held.outcome.fail(CodexRpcException(std::string(codes::disconnected)));
    m_notifications.close();
    m_requests.close();
}

} // namespace testing_support
