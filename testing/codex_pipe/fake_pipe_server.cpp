/*
 * Plays the server end of a local socket that carries JSON objects, each behind a four-byte
 * length, for one client at a time. Incoming bytes gather in m_buffer; read() cuts whole frames
 * from it, records the parsed objects in m_received and, if the options say so, answers the
 * initialize request. send() frames an object for the other direction, and the free functions at
 * the end build messages for it. Accepting and reading hang on Qt signals, so nothing arrives
 * until events are processed.
 */
#include "testing/codex_pipe/fake_pipe_server.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <stdexcept>

namespace codex_pipe {

namespace {

constexpr qsizetype prefixBytes = 4;

// Least significant byte first: 2C 01 00 00 gives 44 + 256 = 300. The cast to unsigned char keeps
// a byte from 80 up from spreading its sign over the higher bits. The caller makes sure that four
// bytes are there.
std::uint32_t lengthOf(const QByteArray& bytes) {
    std::uint32_t length = 0;
    for (int i = 0; i < prefixBytes; ++i)
        length |= std::uint32_t(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return length;
}

bool hasText(const json::object& object, std::string_view key, std::string_view text) {
    const auto* value = platform::jsonString(object, key);
    return value != nullptr && *value == text;
}

} // namespace

FakePipeServer::FakePipeServer(std::string path, FakePipeServerOptions options)
    : m_path(std::move(path))
    , m_options(std::move(options))
    , m_server(std::make_unique<QLocalServer>()) {
    // A socket file left at this path would make listen() fail.
    QFile::remove(QString::fromStdString(m_path));
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(QString::fromStdString(m_path)))
        throw std::runtime_error("fake pipe server cannot listen: " +
                                 m_server->errorString().toStdString());
    QObject::connect(m_server.get(), &QLocalServer::newConnection, [this] { accept(); });
}

FakePipeServer::~FakePipeServer() {
    // Cuts the client's signals first, so that closing cannot call read() on an object being
    // destroyed.
    dropClient();
    m_server->close();
}

bool FakePipeServer::hasClient() const {
    // A client that hung up stays in m_client until it is dropped or replaced, so the pointer
    // alone does not tell.
    return m_client != nullptr && m_client->state() == QLocalSocket::ConnectedState;
}

// Returns copies in order of arrival; an empty method matches messages of any method.
std::vector<json::object> FakePipeServer::receivedOf(std::string_view type,
                                                     std::string_view method) const {
    std::vector<json::object> found;
    for (const auto& message : m_received)
        if (hasText(message, "type", type) &&
            (method.empty() || hasText(message, "method", method)))
            found.push_back(message);
    return found;
}

int FakePipeServer::followsOf(std::string_view conversationId) const {
    int count = 0;
    for (const auto& message : receivedOf("broadcast", "thread-stream-following-changed")) {
        const auto* params = platform::jsonObject(message, "params");
        if (params != nullptr && hasText(*params, "conversationId", conversationId))
            ++count;
    }
    return count;
}

void FakePipeServer::send(const json::object& message) {
    sendRaw(frame(platform::dumpJson(message)));
}

// Writes the bytes without framing them, so a caller can send a frame in pieces or a broken one.
void FakePipeServer::sendRaw(const QByteArray& bytes) {
    if (m_client == nullptr)
        throw std::logic_error("fake pipe server has no client to send to");
    m_client->write(bytes);
}

void FakePipeServer::dropClient() {
    if (m_client == nullptr)
        return;
    auto* client = std::exchange(m_client, nullptr);
    // This is QObject's disconnect: it cuts the signals, not the connection, so that abort()
    // triggers no further read().
    client->disconnect();
    client->abort();
    client->deleteLater();
    // Half a frame left here would be taken for the start of the next client's first one.
    m_buffer.clear();
}

void FakePipeServer::accept() {
    while (auto* socket = m_server->nextPendingConnection()) {
        // The newest connection wins. m_received is kept across clients, while m_malformed starts
        // afresh.
        dropClient();
        m_client = socket;
        m_malformed = false;
        ++m_accepted;
        QObject::connect(socket, &QLocalSocket::readyRead, [this] { read(); });
    }
}

void FakePipeServer::read() {
    m_buffer.append(m_client->readAll());
    // Chunks need not match frames: one read may bring several, or part of one. With a length of
    // 300, nothing is taken until 304 bytes are there.
    while (m_buffer.size() >= prefixBytes) {
        const auto length = qsizetype(lengthOf(m_buffer));
        if (m_buffer.size() < prefixBytes + length)
            return;
        const auto text = m_buffer.mid(prefixBytes, length);
        m_buffer.remove(0, prefixBytes + length);
        json::object message;
        try {
            message = platform::parseJsonObject(std::string_view(text.constData(), text.size()));
        } catch (const platform::JsonParseError&) {
            // The bad frame has already left m_buffer, so reading goes on with the next one.
            m_malformed = true;
            continue;
        }
        m_received.push_back(message);
        // The request is recorded before it is answered, and its own requestId goes back so that
        // the client can pair the two.
        if (m_options.answerHandshake && hasText(message, "type", "request") &&
            hasText(message, "method", "initialize")) {
            send({{"type", "response"},
                  {"requestId", platform::jsonValue(message, "requestId")},
                  {"method", "initialize"},
                  {"resultType", m_options.resultType},
                  {"result", {{"clientId", m_options.clientId}}}});
        }
    }
}

// The inverse of lengthOf(): 300 becomes 2C 01 00 00.
QByteArray lengthPrefix(std::uint32_t length) {
    QByteArray bytes;
    for (int i = 0; i < prefixBytes; ++i)
        bytes.append(char((length >> (8 * i)) & 0xff));
    return bytes;
}

// The prefix counts the text's bytes, not its characters, and leaves itself out: {} becomes 02 00
// 00 00 7B 7D.
QByteArray frame(std::string_view text) {
    return lengthPrefix(std::uint32_t(text.size())) +
           QByteArray(text.data(), qsizetype(text.size()));
}

json::object broadcast(std::string_view method, const std::string& sourceClientId,
                       std::int64_t version, json::object params) {
    return {{"type", "broadcast"},
            {"method", method},
            {"sourceClientId", sourceClientId},
            {"version", version},
            {"params", std::move(params)}};
}

// The fields are laid over the id, so an "id" among them replaces it.
json::object conversationState(const std::string& id, json::object fields) {
    json::object result{{"id", id}};
    for (const auto& field : fields)
        result[field.key()] = field.value();
    return result;
}

json::object snapshot(const std::string& sourceClientId, const std::string& conversationId,
                      std::int64_t revision, json::object state, std::int64_t version) {
    json::object change{
        {"type", "snapshot"}, {"revision", revision}, {"conversationState", std::move(state)}};
    return broadcast(
        "thread-stream-state-changed", sourceClientId, version,
        {{"conversationId", conversationId}, {"hostId", "local"}, {"change", std::move(change)}});
}

// The revisions go out as given, unchecked against earlier messages: a base of 5 after a snapshot
// at 3 makes a gap.
json::object patches(const std::string& sourceClientId, const std::string& conversationId,
                     std::int64_t baseRevision, std::int64_t revision, json::array list) {
    json::object change{{"type", "patches"},
                        {"baseRevision", baseRevision},
                        {"revision", revision},
                        {"patches", std::move(list)}};
    return broadcast(
        "thread-stream-state-changed", sourceClientId, 11,
        {{"conversationId", conversationId}, {"hostId", "local"}, {"change", std::move(change)}});
}

json::object followingChanged(const std::string& sourceClientId, const std::string& conversationId,
                              std::int64_t version) {
    return broadcast(
        "thread-stream-following-changed", sourceClientId, version,
        {{"conversationId", conversationId}, {"hostId", "local"}, {"following", true}});
}

json::object followingStatusRequested(const std::string& sourceClientId,
                                      const std::string& conversationId) {
    return broadcast("thread-stream-following-status-requested", sourceClientId, 1,
                     {{"conversationId", conversationId}, {"hostId", "local"}});
}

json::object clientStatus(const std::string& clientId, std::string_view status) {
    return broadcast("client-status-changed", clientId, 1,
                     {{"clientId", clientId}, {"status", status}});
}

// Not a broadcast: it carries no source client or version, and the id may be any JSON value.
json::object discoveryRequest(const json::value& requestId) {
    return {{"type", "client-discovery-request"}, {"requestId", requestId}};
}

} // namespace codex_pipe
