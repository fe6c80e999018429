/*
 * Joins a shared local pipe as a client and turns its broadcasts into a map of activity rows.
 * refresh() runs one throttled attempt that opens the pipe, sends the handshake and waits for a
 * reply or the timeout. Incoming bytes pass through the frame reader to receive(), which takes the
 * client id, answers discovery or hands broadcasts on to follow a conversation or change its row.
 * disconnected() is the one teardown for failures, timeouts and close(), and empties the
 * per-connection state while the error stays. All of it shares unlocked members, so it must stay
 * on one event loop.
 */
#include "tolvane/codex/native_activity_observer.h"

#include "platform/async/timing.h"
#include "platform/random.h"
#include "platform/text.h"

#include <QLoggingCategory>

#include <exception>

namespace tolvane::codex {

namespace json = platform::json;

Q_LOGGING_CATEGORY(activityLog, "pelvaro.codex.activity")

namespace {

// Counted in UTF-16 units, so a character outside the basic plane takes two of the 200.
constexpr std::size_t maxConversationIdUnits = 200;
constexpr std::int64_t followVersion = 1;
constexpr const char* uninitializedClient = "uninitialized";

std::string requestId() {
    static constexpr char digits[] = "0123456789abcdef";
    std::string id;
    for (const char byte : platform::randomBytes(16)) {
        // Through unsigned char, because a negative char would shift to a negative index into
        // digits. The byte 0xa7 gives "a7", and 16 bytes give 32 digits.
        const auto value = static_cast<unsigned char>(byte);
        id += digits[value >> 4];
        id += digits[value & 0x0f];
    }
    return id;
}

json::object handshakeRequest(const std::string& clientId) {
    return {{"type", "request"},          {"requestId", requestId()},
            {"sourceClientId", clientId}, {"version", 0},
            {"method", "initialize"},     {"params", {{"clientType", "quilmar-vesk-catalog"}}}};
}

// Declines every discovery request, which keeps this client passive; the request's own id is
// echoed so the asker can match the answer.
json::object discoveryAnswer(const json::object& request) {
    return {{"type", "client-discovery-response"},
            {"requestId", platform::jsonValue(request, "requestId")},
            {"response", {{"canHandle", false}}}};
}

json::object followAnnouncement(const std::string& clientId, const std::string& conversationId) {
    return {
        {"type", "broadcast"},
        {"method", "thread-stream-following-changed"},
        {"sourceClientId", clientId},
        {"version", followVersion},
        {"params", {{"conversationId", conversationId}, {"hostId", "local"}, {"following", true}}}};
}

bool hasText(const json::object& object, std::string_view key, std::string_view text) {
    const auto* value = platform::jsonString(object, key);
    return value != nullptr && *value == text;
}

// The client id the handshake answer assigns, when `message` is that answer.
const json::string* assignedClientId(const json::object& message) {
    if (!hasText(message, "type", "response") || !hasText(message, "method", "initialize") ||
        !hasText(message, "resultType", "success"))
        return nullptr;
    const auto* result = platform::jsonObject(message, "result");
    return result == nullptr ? nullptr : platform::jsonString(*result, "clientId");
}

bool addressedTo(const json::object& message, const std::string& clientId) {
    const auto* targets = platform::jsonArray(message, "targetClientIds");
    // A message without a target list is for everyone, while an empty list reaches nobody.
    if (targets == nullptr)
        return true;
    for (const auto& target : *targets)
        if (target.is_string() && target.as_string() == clientId)
            return true;
    return false;
}

// The conversation a broadcast speaks of, when it is a local one with a usable id.
std::optional<std::string> localConversation(const json::object& params) {
    // An id of exactly 200 units passes and one of 201 does not; an empty id or a host other than
    // "local" is also refused.
    const auto* id = platform::jsonString(params, "conversationId");
    if (!hasText(params, "hostId", "local") || id == nullptr || id->empty() ||
        platform::utf16Length(*id) > maxConversationIdUnits)
        return std::nullopt;
    return std::string(*id);
}

} // namespace

// The frame reader takes its limit from m_options, not from the moved-from parameter, so m_options
// must stay declared before m_frames.
NativeActivityObserver::NativeActivityObserver(std::string pipePath,
                                               NativeActivityObserverOptions options)
    : m_pipePath(std::move(pipePath))
    , m_options(std::move(options))
    , m_frames({.maxFrameBytes = m_options.maxFrameBytes}) {
    if (!m_options.now)
        m_options.now = [] { return std::chrono::steady_clock::now(); };
}

// Clearing the flag comes first: completing the handshake can wake a waiting attempt, which must
// then see that the members are going away. Closing the pipe stops the handlers that hold this
// object's address.
NativeActivityObserver::~NativeActivityObserver() {
    *m_alive = false;
    if (m_pipe)
        m_pipe->close();
    if (m_handshake)
        m_handshake->complete();
}

QCoro::Task<> NativeActivityObserver::refresh() {
    if (m_closed || m_connected)
        co_return;
    // A second caller shares the running attempt instead of opening another pipe. The handle is
    // copied because m_attempt may be reset during the wait.
    if (m_attempt) {
        const auto running = *m_attempt;
        co_await running.settled();
        co_return;
    }
    if (!attemptDue())
        co_return;
    // Taken before the attempt, so the throttle counts from its start: with the defaults, one that
    // times out after 2 s leaves 3 s to wait.
    m_lastAttempt = m_options.now();
    auto alive = m_alive;
    const auto running = platform::share(attempt());
    m_attempt = running;
    co_await running.settled();
    // The local copy of the flag outlives the observer and is read before any member. The sameAs
    // check keeps this caller from clearing a newer attempt.
    if (*alive && m_attempt && m_attempt->sameAs(running))
        m_attempt.reset();
}

bool NativeActivityObserver::attemptDue() {
    return !m_lastAttempt || m_options.now() - *m_lastAttempt >= m_options.reconnectThrottle;
}

QCoro::Task<> NativeActivityObserver::attempt() {
    auto alive = m_alive;
    m_handshake.emplace();
    // Taken before the pipe is opened, since disconnected() may complete the handshake before this
    // coroutine gets to its wait.
    const auto handshake = m_handshake->future();
    m_clientId = uninitializedClient;
    ActivityPipe::Handlers handlers{
        .onBytes = [this](QByteArray chunk) { onBytes(chunk); },
        .onClosed = [this] { disconnected(); },
    };
    try {
        auto opening = openActivityPipe(m_pipePath, std::move(handlers),
                                        {.readChunkBytes = m_options.readChunkBytes});
        if (opening.status == ActivityPipeOpenStatus::foreignServer) {
            qCWarning(activityLog) << "the Codex pipe's server runs as another user; not trusted";
            m_error = activity_reasons::pipeUntrusted;
        }
        m_pipe = std::move(opening.pipe);
        if (m_pipe)
            send(handshakeRequest(m_clientId));
    } catch (const std::exception& failure) {
        qCWarning(activityLog) << "cannot open the Codex pipe:" << failure.what();
        // An earlier, more telling reason such as an untrusted pipe is kept; a handshake answer
        // clears it.
        if (!m_error)
            m_error = activity_reasons::runningUnavailable;
        m_pipe.reset();
    }
    // Reached for an absent, foreign or failed pipe. An absent one sets no reason, so having no
    // server does not count as an error.
    if (!m_pipe) {
        disconnected();
        co_return;
    }

    auto wait = platform::sleepFor(m_options.handshakeTimeout, handshake);
    co_await std::move(wait);
    // The handshake is also done when a disconnect completed it, so this return covers success and
    // loss alike. The flag is tested first because the observer may be gone after the wait.
    if (!*alive || m_closed || handshake.isDone())
        co_return;
    if (!m_error)
        m_error = activity_reasons::runningUnavailable;
    disconnected();
}

QCoro::Task<> NativeActivityObserver::close() {
    if (m_closed)
        co_return;
    // Set before the teardown, so an attempt woken by it finds the observer closed and ends
    // without recording an error.
    m_closed = true;
    disconnected();
    if (m_attempt) {
        const auto running = *m_attempt;
        co_await running.settled();
    }
}

void NativeActivityObserver::onBytes(const QByteArray& chunk) {
    if (m_closed)
        return;
    try {
        // One chunk may complete several messages. Those ahead of a bad frame are already applied
        // when the fault is thrown, but the disconnect below drops their rows too.
        m_frames.consume(
            chunk, [this](json::object message) { receive(message); },
            [this](json::object message) { receiveTooDeep(message); });
    } catch (const std::exception& fault) {
        qCWarning(activityLog) << "dropping the Codex pipe:" << fault.what();
        m_error = activity_reasons::protocolUnavailable;
        disconnected();
    }
}

void NativeActivityObserver::receive(const json::object& message) {
    if (m_closed || !m_pipe)
        return;
    if (const auto* clientId = assignedClientId(message)) {
        m_clientId = std::string(*clientId);
        // From here on the id assigned by the server marks what this client sends and decides
        // which targeted broadcasts it accepts.
        m_connected = true;
        m_error.reset();
        if (m_handshake)
            m_handshake->complete();
        return;
    }
    if (hasText(message, "type", "client-discovery-request"))
        return send(discoveryAnswer(message));
    if (hasText(message, "type", "broadcast"))
        receiveBroadcast(message);
}

void NativeActivityObserver::receiveTooDeep(const json::object& message) {
    if (m_closed || !m_pipe)
        return;
    // A state nested past what the pipe reads cannot be applied, and one conversation's state
    // must not cost the others theirs: only its row goes, and a later snapshot brings it back.
    const auto* params = platform::jsonObject(message, "params");
    if (hasText(message, "type", "broadcast") &&
        hasText(message, "method", "thread-stream-state-changed") && params != nullptr) {
        if (!addressedTo(message, m_clientId))
            return;
        if (const auto conversation = localConversation(*params))
            m_rows.erase(*conversation);
        return;
    }
    throw ActivityProtocolFault("pipe message nested too deep");
}

void NativeActivityObserver::receiveBroadcast(const json::object& message) {
    const auto* params = platform::jsonObject(message, "params");
    if (!addressedTo(message, m_clientId) || params == nullptr)
        return;
    // Handled before the conversation check, because it concerns a client and needs no
    // conversation id.
    if (hasText(message, "method", "client-status-changed")) {
        if (hasText(*params, "status", "disconnected"))
            clientDisconnected(platform::jsonValue(*params, "clientId"));
        return;
    }
    const auto conversation = localConversation(*params);
    if (!conversation)
        return;
    // Guards only the two following messages; for a state change the version verdict comes from
    // applyStateChange.
    const bool followVersionOk = platform::jsonInteger(message, "version") == followVersion;
    if (hasText(message, "method", "thread-stream-following-status-requested")) {
        if (followVersionOk)
            follow(*conversation, false);
    } else if (hasText(message, "method", "thread-stream-following-changed")) {
        if (followVersionOk && platform::jsonBool(*params, "following") == true)
            follow(*conversation, false);
    } else if (hasText(message, "method", "thread-stream-state-changed")) {
        receiveStateChange(*conversation, message);
    }
}

void NativeActivityObserver::receiveStateChange(const std::string& conversationId,
                                                const json::object& message) {
    // Without this check, conversations refused at the maxFollowed limit could still gain rows.
    if (!m_followed.contains(conversationId))
        return;
    switch (applyStateChange(m_rows, conversationId, message, m_continuity)) {
    case StateChangeOutcome::done:
        break;
    case StateChangeOutcome::resynchronise:
        // Forced, since the conversation is already in the set and a plain follow would return
        // without announcing anything.
        follow(conversationId, true);
        break;
    case StateChangeOutcome::wrongVersion:
        // Only the reason is recorded; the connection and the other rows stay.
        m_error = activity_reasons::protocolUnavailable;
        break;
    }
}

void NativeActivityObserver::clientDisconnected(const json::value& clientId) {
    for (auto row = m_rows.begin(); row != m_rows.end();) {
        if (platform::jsonValue(row->second, "sourceClientId") == clientId) {
            // Forgotten as well as erased, so that the next mention of the conversation announces
            // it afresh. The key is read before the row holding it is erased.
            m_followed.erase(row->first);
            row = m_rows.erase(row);
        } else {
            ++row;
        }
    }
}

void NativeActivityObserver::follow(const std::string& conversationId, bool forced) {
    const bool known = m_followed.contains(conversationId);
    if (!forced && known)
        return;
    // The limit applies to new conversations only: with 4096 followed, a forced repeat of a known
    // one still goes out.
    if (!known && m_followed.size() >= m_options.maxFollowed) {
        m_error = activity_reasons::catalogTooLarge;
        return;
    }
    m_followed.insert(conversationId);
    send(followAnnouncement(m_clientId, conversationId));
}

void NativeActivityObserver::send(const json::object& message) {
    if (m_closed || !m_pipe)
        return;
    m_pipe->write(encodeActivityFrame(message));
}

// Leaves m_error and m_lastAttempt alone, so the reason stays readable and the throttle holds
// across connections. Repeated calls do no harm.
void NativeActivityObserver::disconnected() {
    m_connected = false;
    m_rows.clear();
    // Following is announced per connection; a leftover entry would make follow() skip the
    // announcement on the next one.
    m_followed.clear();
    // Half a frame left from this connection would be read as the start of the next one's stream.
    m_frames.clear();
    if (m_pipe) {
        m_pipe->close();
        m_pipe.reset();
    }
    if (m_handshake)
        m_handshake->complete();
}

} // namespace tolvane::codex
