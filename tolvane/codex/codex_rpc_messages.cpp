// The message layer of the Codex link: framing, request numbering, calls, answers and streams.
#include "tolvane/codex/process_codex_rpc.h"

#include "platform/async/detach.h"
#include "platform/async/failures.h"
#include "tolvane/codex/codex_rpc_exception.h"

#include <QLoggingCategory>

namespace tolvane::codex {

Q_LOGGING_CATEGORY(codexRpcLog, "pelvaro.codex.rpc")

namespace json = platform::json;

namespace {

// Nesting far beyond anything Codex sends, low enough that no value is deep enough to hurt.
constexpr std::size_t maxMessageDepth = 1024;

// Answers are matched to calls by signed 64-bit ids, so an absent id, null, a string or a fraction
// gives none, and receive then drops the message. An unsigned value above INT64_MAX also gives
// none, as casting it would turn it into some other id.
std::optional<std::int64_t> integerId(const json::value* id) {
    if (!id)
        return std::nullopt;
    if (auto value = id->if_int64())
        return *value;
    if (auto value = id->if_uint64(); value && *value <= std::uint64_t(INT64_MAX))
        return std::int64_t(*value);
    return std::nullopt;
}

} // namespace

ProcessCodexRpc::ProcessCodexRpc(std::optional<QString> workingDirectory,
                                 ProcessCodexRpcOptions options)
    : m_options(std::move(options))
    , m_workingDirectory(std::move(workingDirectory)) {}

platform::BroadcastStream<json::object>& ProcessCodexRpc::notifications() {
    return m_notifications;
}

platform::BroadcastStream<CodexServerRequest>& ProcessCodexRpc::requests() {
    return m_requests;
}

std::optional<qint64> ProcessCodexRpc::processId() const {
    if (!m_process)
        return std::nullopt;
    return m_process->pid();
}

// Awaiting start first means sendRequest normally finds a process, though it checks again for
// itself. Absent params go out as an empty object, so a request carries params in either case.
QCoro::Task<json::object> ProcessCodexRpc::call(std::string method,
                                                std::optional<json::object> params) {
    co_await start();
    json::object sent = params ? std::move(*params) : json::object{};
    auto sending = sendRequest(std::move(method), std::move(sent));
    co_return co_await std::move(sending);
}

// Unlike call, this does not start a process: the answer belongs to a connection that already
// exists, and with no process the write fails as disconnected. The id goes back exactly as the
// request brought it, whatever its JSON type.
QCoro::Task<> ProcessCodexRpc::respond(json::value id, json::object result) {
    json::object answer;
    answer["id"] = std::move(id);
    answer["result"] = std::move(result);
    co_await write(std::move(answer));
}

QCoro::Task<json::object> ProcessCodexRpc::sendRequest(std::string method, json::object params) {
    if (!m_process || m_closed)
        throw CodexRpcException(std::string(codes::disconnected));
    const std::int64_t id = ++m_lastRequestId;
    // Remembered so that a write failing late can tell whether its own connection is still the
    // current one.
    const std::uint64_t generation = m_generation;

    // The call is registered before its write begins, so even an immediate answer finds its entry.
    // The reference is used only to take the future, since the entry may be erased as soon as
    // other code runs.
    PendingCall& pending = m_pending[id];
    auto outcome = pending.completion.future();
    // Calls share one timeout, so appending keeps the queue sorted by deadline: with 30 s, calls
    // made at 0 s and 5 s are due at 30 s and 35 s. expireCalls relies on that order and looks
    // only at the front.
    m_deadlines.emplace_back(std::chrono::steady_clock::now() + m_options.timeout, id);
    // A timer already running is set for an earlier deadline, so it needs no change; without one,
    // expireCalls arms it for the front entry.
    if (!m_deadlineTimer)
        expireCalls();

    json::object request;
    request["id"] = id;
    request["method"] = std::move(method);
    request["params"] = std::move(params);

    // The response proves that Codex read the request, so the call takes it without waiting for
    // its write's own confirmation, which a pipe may give late (under Wine often after the
    // response); a write that fails still fails or drops the call.
    platform::detach(settleRequestWrite(id, generation, outcome, write(std::move(request))),
                     codexRpcLog, "a request's write");
    std::shared_ptr<json::object> result = co_await outcome;
    // The result is moved out of the shared object, so the future must have no second reader of
    // its contents.
    co_return std::move(*result);
}

// Follows one request's write to its end. Success changes nothing, leaving the call to its answer
// or deadline. A rejected write fails this call alone, while another failure drops the connection,
// provided it is still the one the request was written to.
QCoro::Task<> ProcessCodexRpc::settleRequestWrite(std::int64_t id, std::uint64_t generation,
                                                  platform::Future<CallResult> outcome,
                                                  QCoro::Task<> writing) {
    // The object may be destroyed during the wait; this copy outlives it and must be tested before
    // a member is touched.
    auto alive = m_alive;
    auto watched = platform::failureOf(std::move(writing));
    const platform::Failure written = co_await std::move(watched);
    const std::exception_ptr& writeFailure = written.error;
    if (!writeFailure || !*alive)
        co_return;
    const std::optional<CodexFailure> failure = codexFailure(writeFailure);
    const bool rejected = failure && failure->rejected;
    auto call = m_pending.find(id);
    // The call may have been settled meanwhile, so the entry must exist and hold the very future
    // this request was given.
    if (rejected && call != m_pending.end() && call->second.completion.future().sameAs(outcome)) {
        auto completion = call->second.completion;
        m_pending.erase(call);
        completion.fail(writeFailure);
    } else if (!rejected && m_generation == generation) {
        disconnect();
    }
}

// Frames a message as one line of JSON ended by a newline, which counts towards the limit: with a
// limit of 100, 99 bytes of JSON pass and 100 do not. The text lives in this coroutine until
// writeBytes ends, as the view passed on does not own it.
QCoro::Task<> ProcessCodexRpc::write(json::object message) {
    if (!m_process)
        throw CodexRpcException(std::string(codes::disconnected));
    std::string text = platform::dumpJson(message);
    text.push_back('\n');
    if (text.size() > m_options.maxMessageBytes)
        throw CodexRpcException(std::string(codes::requestTooLarge));
    co_await writeBytes(QByteArrayView(text.data(), qsizetype(text.size())));
}

QCoro::Task<> ProcessCodexRpc::writeBytes(QByteArrayView bytes) {
    if (!m_process)
        throw CodexRpcException(std::string(codes::disconnected));
    const std::uint64_t generation = m_generation;
    auto alive = m_alive;
    // The child process keeps the bytes of successive writes in order, so each write only
    // waits for its own bytes to be flushed.
    bool flushTimedOut = false;
    try {
        co_await m_process->write(bytes, m_options.timeout);
    } catch (const platform::ProcessWriteTimeout&) {
        flushTimedOut = true;
    }
    if (flushTimedOut) {
        // The alive test comes first because m_generation is a member. If a newer connection has
        // replaced this one, it is left alone, yet the caller still gets disconnected.
        if (*alive && m_generation == generation)
            disconnect();
        throw CodexRpcException(std::string(codes::disconnected));
    }
}

void ProcessCodexRpc::consumeTransport(const QByteArray& chunk) {
    consume(chunk);
}

// Chunks may end anywhere in a line or hold several lines. Complete lines are handled in order,
// and the unfinished rest stays buffered for the next chunk.
void ProcessCodexRpc::consume(const QByteArray& chunk) {
    m_receiveBuffer.append(chunk);
    // The limit applies to all the bytes buffered, before they are split into lines: with a limit
    // of 100, 60 bytes left over and a chunk of 50 drop the connection.
    if (std::size_t(m_receiveBuffer.size()) > m_options.maxMessageBytes) {
        qCWarning(codexRpcLog) << "dropping the Codex connection: frame_too_large";
        disconnect();
        return;
    }
    const std::uint64_t generation = m_generation;
    qsizetype lineStart = 0;
    qsizetype newline;
    // Bytes searched earlier are not searched again. With 10 bytes left over and a newline
    // arriving at index 12, the search starts at 10 but the line still runs from 0 to 11;
    // lineStart then becomes 13 and takes over as the starting point.
    while ((newline = m_receiveBuffer.indexOf('\n', std::max(lineStart, m_scannedUpTo))) >= 0) {
        std::string_view line(m_receiveBuffer.constData() + lineStart, newline - lineStart);
        lineStart = newline + 1;
        if (line.empty())
            continue;
        json::object message;
        try {
            message = platform::parseJsonObject(
                line, {.maxBytes = m_options.maxMessageBytes, .maxDepth = maxMessageDepth});
        } catch (const std::exception&) {
            qCWarning(codexRpcLog) << "dropping the Codex connection: invalid_frame";
            disconnect();
            return;
        }
        try {
            receive(std::move(message));
        } catch (const std::exception& failure) {
            qCWarning(codexRpcLog) << "dropping the Codex connection:" << failure.what();
            disconnect();
            return;
        }
        if (m_generation != generation)
            return; // the message's handling dropped this connection and its buffer
    }
    // Handled lines are removed in one go after the loop. What remains holds no newline, so the
    // next search may begin at its end.
    m_receiveBuffer.remove(0, lineStart);
    m_scannedUpTo = m_receiveBuffer.size();
}

// Sorts a message by its shape: a string method without an id is a notification, one with an id is
// a request from Codex, and the rest are treated as answers. Params that are not an object become
// an empty one.
void ProcessCodexRpc::receive(json::object message) {
    json::value* method = message.if_contains("method");
    json::value* id = message.if_contains("id");
    if (method && method->is_string()) {
        json::value* params = message.if_contains("params");
        json::object paramsObject =
            params && params->is_object() ? std::move(params->get_object()) : json::object{};
        if (platform::isAbsentOrNull(id)) {
            json::object notification;
            notification["method"] = std::move(method->get_string());
            notification["params"] = std::move(paramsObject);
            m_notifications.emit(std::move(notification));
        } else {
            m_requests.emit(CodexServerRequest{std::move(*id), std::string(method->get_string()),
                                               std::move(paramsObject)});
        }
        return;
    }
    auto requestId = integerId(id);
    if (!requestId)
        return;
    auto call = m_pending.find(*requestId);
    if (call == m_pending.end())
        return; // unknown, or already timed out
    // The completion is copied out before the erase destroys its entry, and the entry goes first
    // so that nothing set off by the completion finds a call already settled.
    auto completion = call->second.completion;
    m_pending.erase(call);

    const json::value* error = message.if_contains("error");
    // An error of null counts as success, and a result that is missing or not an object is
    // delivered as an empty object.
    if (platform::isAbsentOrNull(error)) {
        json::value* result = message.if_contains("result");
        completion.complete(std::make_shared<json::object>(
            result && result->is_object() ? std::move(result->get_object()) : json::object{}));
        return;
    }
    // The first match wins, as the later tests run only while the code is still requestRejected. A
    // numeric code of -32601, also when written -32601.0, means methodUnavailable; an
    // authentication failure is recognised only before initialization. The connection stays up in
    // each case.
    std::string_view code = codes::requestRejected;
    if (auto* errorObject = error->if_object()) {
        const json::value* errorCode = errorObject->if_contains("code");
        if (errorCode && errorCode->is_number() && errorCode->to_number<double>() == -32601.0)
            code = codes::methodUnavailable;
    }
    if (code == codes::requestRejected && !m_initialized && isCodexAuthenticationFailure(*error))
        code = codes::authRequired;
    if (code == codes::requestRejected && isCodexResourceExhausted(*error))
        code = codes::resourceExhausted;
    completion.fail(CodexRpcException(std::string(code), true));
}

// Gives the link's own events the same method and params shape as notifications from Codex, so
// subscribers read both alike. Once the stream is closed, the event is dropped.
void ProcessCodexRpc::emitConnectionNotification(const char* method, json::object params) {
    if (m_notifications.isClosed())
        return;
    json::object notification;
    notification["method"] = method;
    notification["params"] = std::move(params);
    m_notifications.emit(std::move(notification));
}

void ProcessCodexRpc::expireCalls() {
    m_deadlineTimer.reset();
    const auto now = std::chrono::steady_clock::now();
    // The queue is sorted, so the loop may stop at the first deadline still ahead. Answered calls
    // leave their entries here until their time comes.
    while (!m_deadlines.empty() && m_deadlines.front().first <= now) {
        const std::int64_t id = m_deadlines.front().second;
        m_deadlines.pop_front();
        auto call = m_pending.find(id);
        if (call == m_pending.end())
            continue; // answered, or failed otherwise, before its time
        auto completion = call->second.completion;
        m_pending.erase(call);
        // The connection stays up; a late answer for this id is ignored.
        completion.fail(CodexRpcException(std::string(codes::rpcTimeout)));
    }
    if (m_deadlines.empty())
        return;
    // Rounded up so the timer does not wake before the deadline: 1.2 ms left becomes 2 ms, whereas
    // 1 ms would find nothing due yet.
    const auto wait = std::chrono::ceil<platform::Milliseconds>(m_deadlines.front().first - now);
    m_deadlineTimer = std::make_unique<platform::OneShotTimer>(wait, [this, alive = m_alive] {
        if (*alive)
            expireCalls();
    });
}

void ProcessCodexRpc::failPendingCalls() {
    m_deadlines.clear();
    m_deadlineTimer.reset();
    // The map is emptied before any call fails, so a call added or removed in response changes
    // m_pending and not the map being walked.
    auto pending = std::exchange(m_pending, {});
    for (auto& [id, call] : pending)
        call.completion.fail(CodexRpcException(std::string(codes::disconnected)));
}

} // namespace tolvane::codex
