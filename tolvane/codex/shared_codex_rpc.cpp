/*
 * Carries the process client's JSON-RPC over WebSocket frames on a child's standard streams, by
 * overriding its transport steps. Incoming bytes gather in one buffer, where the upgrade answer is
 * taken off first; after that, whole frames are cut out, fragments joined, and decoded messages
 * passed to the base class. Outgoing messages are framed and masked, which is possible only once
 * the upgrade is accepted. Any fault ends in `disconnect`, which clears the WebSocket state before
 * the base drops the process, so code that resumes or returns must check that its connection is
 * still the current one.
 */
#include "tolvane/codex/shared_codex_rpc.h"

#include "platform/async/detach.h"
#include "platform/async/failures.h"
#include "platform/async/timing.h"
#include "platform/random.h"
#include "platform/websocket_frames.h"
#include "tolvane/codex/codex_rpc_exception.h"

#include <QDir>
#include <QLoggingCategory>

#include <array>
#include <stdexcept>

namespace tolvane::codex {

Q_LOGGING_CATEGORY(sharedCodexRpcLog, "pelvaro.codex.shared")

namespace json = platform::json;
namespace ws = platform::websocket;

namespace {

using namespace std::chrono_literals;

// Only `call` consults this list; the handshake sends through sendRequest and write instead. The
// array size must match the entries, because a spare slot would be an empty view and would admit
// an empty method name.
constexpr std::array<std::string_view, 7> allowedMethods = {
    "initialize",        "project/list",      "thread/loaded/list",      "thread/read",
    "thread/turns/list", "thread/items/list", "account/rateLimits/read",
};

// Far deeper than anything Codex sends, as for the process client's lines.
constexpr std::size_t maxMessageDepth = 1024;

CodexRpcException codexError(std::string_view code) {
    return CodexRpcException(std::string(code));
}

bool isAbsoluteSocketPath(const QString& path) {
    if (path.startsWith(u'/'))
        return true;
    // Accepts "C:\x" and "C:/x" but not "C:x", which is relative to the drive's current directory.
    // The size test comes first because three characters are indexed.
    return path.size() >= 3 && path[0].isLetter() && path[0].unicode() < 0x80 && path[1] == u':' &&
           (path[2] == u'\\' || path[2] == u'/');
}

// Runs while the base class's arguments are built, so a bad path throws before any client exists.
// Only the arguments and the message cap are replaced; the caller's other options stay.
ProcessCodexRpcOptions proxyOptions(const QString& controlSocketPath,
                                    ProcessCodexRpcOptions options) {
    if (!isAbsoluteSocketPath(controlSocketPath))
        throw std::invalid_argument("Control socket path must be absolute");
    options.arguments = QStringList{QStringLiteral("app-server"), QStringLiteral("proxy"),
                                    QStringLiteral("--sock"), controlSocketPath};
    options.maxMessageBytes = std::size_t(SharedCodexRpc::maxPayloadBytes);
    return options;
}

json::object initializeParams() {
    return {
        {"clientInfo", {{"name", "quilmar_vesk_catalog"}, {"version", "0.1.0"}}},
        {"capabilities", {{"experimentalApi", true}}},
    };
}

json::object initializedNotification() {
    return {{"method", "initialized"}, {"params", json::object{}}};
}

std::uint32_t drawIdentity() {
    const std::string bytes = platform::randomBytes(4);
    std::uint32_t identity = 0;
    // Bytes 01 02 03 04 give 0x01020304. Without the cast, a byte such as FF could be
    // sign-extended where char is signed and overwrite the bits gathered before it.
    for (char byte : bytes)
        identity = (identity << 8) | static_cast<unsigned char>(byte);
    return identity;
}

} // namespace

// Only joins the names and does not look for the socket. A relative home gives a relative path,
// which the SharedCodexRpc constructor rejects.
QString controlSocketPathIn(const QString& codexHome) {
    return QDir(codexHome).filePath(QStringLiteral("app-server-control/app-server-control.sock"));
}

ProcessCodexRpcOptions SharedCodexRpc::defaultOptions() {
    ProcessCodexRpcOptions options;
    options.timeout = 3s;
    return options;
}

// The base is initialized before the members, so proxyOptions reads the path before it is moved
// into its member.
SharedCodexRpc::SharedCodexRpc(QString controlSocketPath, ProcessCodexRpcOptions options)
    : ProcessCodexRpc(std::nullopt, proxyOptions(controlSocketPath, std::move(options)))
    , m_controlSocketPath(std::move(controlSocketPath))
    , m_identity(drawIdentity()) {}

// A suspended handshake holds its own copy of this flag and tests it before it touches a member.
SharedCodexRpc::~SharedCodexRpc() {
    *m_alive = false;
}

bool SharedCodexRpc::isAllowedMethod(std::string_view method) {
    for (std::string_view allowed : allowedMethods) {
        if (allowed == method)
            return true;
    }
    return false;
}

QCoro::Task<json::object> SharedCodexRpc::call(std::string method,
                                               std::optional<json::object> params) {
    if (!isAllowedMethod(method))
        throw CodexRpcException(std::string(codes::methodNotAllowed), true);
    auto calling = ProcessCodexRpc::call(std::move(method), std::move(params));
    co_return co_await std::move(calling);
}

// Uses this class's count of completed handshakes, not the base's connectionGeneration. With
// identity 7 it is "shared-7-0" before the first handshake and "shared-7-1" after it.
std::string SharedCodexRpc::sourceId() const {
    return "shared-" + std::to_string(m_identity) + "-" + std::to_string(m_generation);
}

// ---- the handshake ----------------------------------------------------------------------------

QCoro::Task<> SharedCodexRpc::initializeTransport() {
    if (!attached() || closed())
        throw codexError(codes::disconnected);
    resetWebSocket();
    // The reset, the new completion and the expected answer must be in place before the request is
    // written, since the reply can arrive while that write is awaited. An earlier disconnect may
    // have completed the old completion, which would end the wait at once.
    m_upgradeWait = platform::Completion<void>();
    ws::ClientKey key = ws::makeClientKey();
    m_expectedAccept = std::move(key.expectedAccept);

    const std::uint64_t connection = connectionGeneration();
    auto alive = m_alive;
    // Asked after each suspension below, as the process may have been dropped or replaced
    // meanwhile. The flag is tested first, because the other terms read the object.
    auto current = [this, alive, connection] {
        return *alive && !closed() && attached() && connectionGeneration() == connection;
    };
    const QByteArray request = ws::upgradeRequest("/rpc", "localhost", key.key);
    auto requesting = writeBytes(request);
    co_await std::move(requesting);
    if (!current())
        throw codexError(codes::disconnected);

    // A refused answer or a lost proxy completes the wait as well, through the disconnect.
    auto waiting = platform::sleepFor(options().timeout, m_upgradeWait.future());
    const bool timedOut = co_await std::move(waiting); // true unless the wait was completed
    if (!current())
        throw codexError(codes::disconnected);
    if (timedOut || !m_upgraded)
        throw codexError(timedOut ? codes::rpcTimeout : codes::disconnected);

    auto greeting = sendRequest("initialize", initializeParams());
    co_await std::move(greeting);
    if (!current())
        throw codexError(codes::disconnected);
    auto notifying = write(initializedNotification());
    co_await std::move(notifying);
    if (!current())
        throw codexError(codes::disconnected);
    // Counted last, so a handshake that fails part way leaves the source id unchanged.
    ++m_generation;
}

// ---- reading the proxy's output ---------------------------------------------------------------

void SharedCodexRpc::consumeTransport(const QByteArray& chunk) {
    m_wire.append(chunk);
    // The cap covers everything not yet parsed, the new chunk included: more than 33,554,446 bytes
    // drop the connection before any parsing.
    if (m_wire.size() > maxWireBytes) {
        fault("frame_too_large");
        return;
    }
    if (!m_upgraded && !readUpgradeAnswer())
        return;
    // Also reached by the chunk that completes the upgrade answer, since frames may follow it in
    // the same bytes.
    readFrames();
}

bool SharedCodexRpc::readUpgradeAnswer() {
    const qsizetype end = m_wire.indexOf("\r\n\r\n");
    if (end < 0) {
        if (m_wire.size() > maxUpgradeAnswerBytes)
            fault("invalid_upgrade");
        return false;
    }
    const qsizetype blockBytes = end + 4;
    // The size is tested again because a long block can arrive whole and never pass through the
    // branch above: an end found at offset 8,189 makes 8,193 bytes, one too many.
    if (blockBytes > maxUpgradeAnswerBytes ||
        !ws::upgradeAccepted(QByteArrayView(m_wire).first(blockBytes), m_expectedAccept)) {
        fault("invalid_upgrade");
        return false;
    }
    m_wire.remove(0, blockBytes);
    // Set before the wait is completed, because the handshake reads it on waking.
    m_upgraded = true;
    m_upgradeWait.complete();
    return true;
}

void SharedCodexRpc::readFrames() {
    // Frames are passed over by offset and erased together after the loop, so the buffer is not
    // shifted for each small frame.
    qsizetype at = 0;
    while (m_wire.size() - at >= 2) {
        const std::optional<ws::FrameHeader> header =
            ws::readFrameHeader(QByteArrayView(m_wire).sliced(at));
        if (!header)
            break;
        const int opcode = header->opcode;
        const bool control = opcode >= 8;
        // Judged on the header alone, before any of an oversize payload is waited for.
        if (header->reservedBits || header->masked || !header->shortestLength ||
            header->length > std::uint64_t(maxPayloadBytes) ||
            (control && (!header->final || header->length > 125)) ||
            (opcode != ws::continuation && opcode != ws::text && opcode != ws::close &&
             opcode != ws::ping && opcode != ws::pong)) {
            fault("invalid_frame");
            return;
        }
        // The cast keeps the value, since longer lengths were refused above.
        const auto length = qsizetype(header->length);
        // With 20 bytes held, `at` at 10, a 2-byte header and a length of 9, only 8 payload bytes
        // are here. The loop stops and the frame stays, header included, for the next chunk.
        if (m_wire.size() - at - header->size < length)
            break;
        QByteArray payload = m_wire.mid(at + header->size, length);
        at += header->size + length;
        if (!frame(opcode, header->final, std::move(payload)))
            return; // the connection and its buffer are gone
    }
    m_wire.remove(0, at);
}

bool SharedCodexRpc::frame(int opcode, bool final, QByteArray payload) {
    const std::uint64_t connection = connectionGeneration();
    switch (opcode) {
    case ws::continuation:
        if (!m_fragmented) {
            fault("invalid_frame");
            return false;
        }
        // Each fragment may be within the cap while their sum is not, so the sum is tested before
        // the append.
        if (m_message.size() + payload.size() > maxPayloadBytes) {
            fault("frame_too_large");
            return false;
        }
        m_message.append(payload);
        if (!final)
            return true;
        m_fragmented = false;
        // The buffer is emptied before the message is handled, so the member is ready for the next
        // fragmented message whatever the handling does.
        return message(std::exchange(m_message, QByteArray()));
    case ws::text:
        // A new text frame may not begin until the final fragment of the last message has come.
        // Pings and pongs may come between fragments and leave the gathered part alone.
        if (m_fragmented) {
            fault("invalid_fragment");
            return false;
        }
        if (final)
            return message(payload);
        m_fragmented = true;
        m_message = std::move(payload);
        return true;
    case ws::close:
        // The app-server ended the link; it hears no close frame back, only the proxy's end.
        disconnect();
        return false;
    case ws::ping: {
        // The pong returns the ping's payload. It is not awaited, so reading goes on.
        auto answering = platform::failureOf(writeFrame(std::move(payload), ws::pong));
        platform::detach(std::move(answering), sharedCodexRpcLog, "answering a ping");
        return connectionGeneration() == connection;
    }
    default: // a pong
        return true;
    }
}

bool SharedCodexRpc::message(const QByteArray& payload) {
    const std::uint64_t connection = connectionGeneration();
    json::object decoded;
    try {
        decoded = platform::parseJsonObject(
            std::string_view(payload.constData(), std::size_t(payload.size())),
            {.maxBytes = std::size_t(maxPayloadBytes), .maxDepth = maxMessageDepth});
    } catch (const std::exception&) {
        fault("invalid_rpc");
        return false;
    }
    // A message that decodes but that `receive` throws on ends the connection just like malformed
    // JSON.
    try {
        receive(std::move(decoded));
    } catch (const std::exception&) {
        fault("invalid_rpc");
        return false;
    }
    // Handing the message on can drop the connection. False then stops readFrames from using its
    // offset on a buffer that was reset.
    return connectionGeneration() == connection;
}

// The reason goes to the log only. `disconnect` is called with its default, which asks for
// recovery.
void SharedCodexRpc::fault(const char* what) {
    qCWarning(sharedCodexRpcLog) << "dropping the shared app-server connection:" << what;
    disconnect();
}

// ---- writing ----------------------------------------------------------------------------------

QCoro::Task<> SharedCodexRpc::write(json::object message) {
    const std::string text = platform::dumpJson(message);
    auto framing = writeFrame(QByteArray(text.data(), qsizetype(text.size())), ws::text);
    co_await std::move(framing);
}

QCoro::Task<> SharedCodexRpc::writeFrame(QByteArray payload, int opcode) {
    // The upgrade request itself cannot pass here, which is why the handshake hands it to
    // writeBytes directly.
    if (!attached() || !m_upgraded)
        throw codexError(codes::disconnected);
    if (payload.size() > maxPayloadBytes)
        throw CodexRpcException(std::string(codes::requestTooLarge), true);
    const QByteArray frame = ws::maskedFrame(opcode, payload);
    auto writing = writeBytes(frame);
    co_await std::move(writing);
}

// ---- dropping the connection ------------------------------------------------------------------

void SharedCodexRpc::disconnect(bool recover) {
    // A handshake waiting for the upgrade answer goes on at once and finds the connection gone.
    m_upgradeWait.complete();
    resetWebSocket();
    ProcessCodexRpc::disconnect(recover);
}

// Runs at the start of a handshake as well as on a drop, so a new connection inherits no partial
// frame or fragment. Assigning empty arrays also lets go of buffers that may have grown to
// megabytes.
void SharedCodexRpc::resetWebSocket() {
    m_upgraded = false;
    m_fragmented = false;
    m_wire = QByteArray();
    m_message = QByteArray();
}

} // namespace tolvane::codex
