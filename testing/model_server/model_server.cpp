/*
 * Plays a model provider over plain loopback HTTP, answering from a queue of scripted replies. A
 * connection moves from `onReadable`, which gathers one whole request, to `serve`, which records
 * it and takes the next reply, and to `streamReply`, which writes server-sent events and closes. A
 * slow reply stops after its first event and is finished later by `endSlow`. Replies should be
 * queued before the request they are meant for arrives, because an empty queue gives the fallback
 * text; `listen` must come before `port` or `baseUrl` is used.
 */
#include "testing/model_server/model_server.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <stdexcept>

namespace testing_support {

namespace json = boost::json;

namespace {

// Requests of a real turn are a few hundred KiB; anything far beyond is a fault worth seeing.
constexpr qsizetype kMaxHeaderBytes = 64 * 1024;
constexpr qsizetype kMaxBodyBytes = 64 * 1024 * 1024;

std::string text(const QString& value) {
    return value.toStdString();
}

// For comparing header values: " Chunked" becomes "chunked".
QByteArray lowered(QByteArray value) {
    return value.trimmed().toLower();
}

json::object messageItem(const std::string& id, const std::string& value) {
    json::object part{{"type", "output_text"}, {"text", value}, {"annotations", json::array{}}};
    return json::object{{"type", "message"},
                        {"id", id},
                        {"role", "assistant"},
                        {"content", json::array{std::move(part)}}};
}

// The output index is fixed at 0 because a reply carries a single item.
json::object itemDone(json::object item) {
    return json::object{
        {"type", "response.output_item.done"}, {"output_index", 0}, {"item", std::move(item)}};
}

// The token counts are fixed and kept consistent: 10 input and 5 output make 15 in total.
json::object completed(const std::string& responseId) {
    json::object usage{{"input_tokens", 10},
                       {"input_tokens_details", {{"cached_tokens", 0}}},
                       {"output_tokens", 5},
                       {"output_tokens_details", {{"reasoning_tokens", 0}}},
                       {"total_tokens", 15}};
    json::object response{{"id", responseId}, {"usage", std::move(usage)}};
    return json::object{{"type", "response.completed"}, {"response", std::move(response)}};
}

} // namespace

// The state of one client socket. It lives on the heap, so the pointer held by the read handler
// stays good while `m_connections` grows, until `drop` erases the entry.
struct ModelServer::Connection {
    QTcpSocket* socket = nullptr;
    QByteArray buffer;
    // Set once a whole request has been read; bytes that arrive later are not parsed.
    bool streaming = false;
    // A held slow reply: its closing text and timer.
    std::optional<QString> slowText;
    // Kept so that the closing event names the same response as the `response.created` event sent
    // at the start.
    std::string slowResponseId;
    QTimer* slowTimer = nullptr;
};

ModelServer::ModelServer()
    : m_server(new QTcpServer(this)) {
    connect(m_server, &QTcpServer::newConnection, this, &ModelServer::onConnection);
}

ModelServer::~ModelServer() {
    for (auto& connection : m_connections) {
        // Disconnecting the signals comes first: `abort` emits `disconnected`, and `drop` would
        // then erase from `m_connections` while this loop walks it.
        connection->socket->disconnect(this);
        connection->socket->abort();
    }
}

void ModelServer::listen() {
    // Port 0 lets the system choose a free port, so the port is known only after this call.
    if (!m_server->listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("model server: " + text(m_server->errorString()));
}

quint16 ModelServer::port() const {
    return m_server->serverPort();
}

QString ModelServer::baseUrl() const {
    // A client that appends "/responses" to this base requests "/v1/responses", which has the
    // ending `serve` looks for.
    return QStringLiteral("http://127.0.0.1:%1/v1").arg(port());
}

void ModelServer::replyText(const QString& value) {
    Reply reply;
    reply.text = value;
    m_replies.push_back(reply);
}

void ModelServer::replyFunctionCall(const QString& cmd, const QString& sandboxPermissions,
                                    const QString& callId) {
    // A long yield lets a command that is slow to start on a loaded machine still end within its
    // call, so its output reaches the next model request.
    const json::object arguments{{"cmd", text(cmd)},
                                 {"sandbox_permissions", text(sandboxPermissions)},
                                 {"yield_time_ms", 30000}};
    replyToolCall(QStringLiteral("exec_command"), arguments, callId);
}

// An empty `callId` is kept as it is here and replaced when the reply is streamed, because the
// number it is made from is only drawn then.
void ModelServer::replyToolCall(const QString& name, const json::object& arguments,
                                const QString& callId) {
    Reply reply;
    reply.kind = Reply::Kind::FunctionCall;
    reply.toolName = name;
    reply.arguments = arguments;
    reply.callId = callId;
    m_replies.push_back(reply);
}

void ModelServer::replySlow(std::chrono::milliseconds holdFor, const QString& value) {
    Reply reply;
    reply.kind = Reply::Kind::Slow;
    reply.text = value;
    reply.holdFor = holdFor;
    m_replies.push_back(reply);
}

void ModelServer::replyError(int status, const QString& message) {
    Reply reply;
    reply.kind = Reply::Kind::Error;
    reply.status = status;
    reply.text = message;
    m_replies.push_back(reply);
}

// The sockets are collected first because ending a stream closes its socket, which can lead to
// `drop` erasing from `m_connections` during the loop.
void ModelServer::finishSlow() {
    std::vector<QTcpSocket*> held;
    for (auto& connection : m_connections) {
        if (connection->slowText)
            held.push_back(connection->socket);
    }
    for (auto* socket : held)
        endSlow(socket);
}

// A stream counts from its first event until its ending is written or its client leaves.
int ModelServer::heldStreams() const {
    return static_cast<int>(std::count_if(m_connections.begin(), m_connections.end(),
                                          [](const auto& c) { return c->slowText.has_value(); }));
}

// The pointers refer to the entries of `m_requests` itself, not to copies. Requests that were
// answered with 404 are left out, while those given a scripted error are included.
std::vector<const ModelServer::Request*> ModelServer::modelRequests() const {
    std::vector<const Request*> found;
    for (const auto& request : m_requests) {
        if (request.method == "POST" && request.path.endsWith("/responses"))
            found.push_back(&request);
    }
    return found;
}

void ModelServer::onConnection() {
    // One signal may stand for several waiting connections, so the queue is emptied until it
    // returns null.
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        auto connection = std::make_unique<Connection>();
        connection->socket = socket;
        Connection* raw = connection.get();
        m_connections.push_back(std::move(connection));
        connect(socket, &QTcpSocket::readyRead, this, [this, raw] { onReadable(*raw); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { drop(socket); });
    }
}

// Runs on every arrival and parses the buffer again from its start, taking nothing out of it. A
// plain return therefore means that more bytes are needed, while malformed or oversized input
// aborts the connection.
void ModelServer::onReadable(Connection& connection) {
    connection.buffer += connection.socket->readAll();
    if (connection.streaming)
        return; // one request per connection: the reply closes it
    const qsizetype headerEnd = connection.buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        if (connection.buffer.size() > kMaxHeaderBytes)
            connection.socket->abort();
        return;
    }
    const QList<QByteArray> lines = connection.buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() < 2) {
        connection.socket->abort();
        return;
    }
    Request request;
    request.method = requestLine[0];
    request.path = requestLine[1];
    for (qsizetype index = 1; index < lines.size(); ++index) {
        const qsizetype colon = lines[index].indexOf(':');
        if (colon > 0)
            request.headers.append(
                {lines[index].left(colon).trimmed(), lines[index].mid(colon + 1).trimmed()});
    }
    QByteArray rest = connection.buffer.mid(headerEnd + 4);
    if (lowered(request.header("transfer-encoding")) == "chunked") {
        QByteArray body;
        qsizetype at = 0;
        // Walks the chunks from offset `at`. For "5\r\nhello\r\n0\r\n\r\n" the first size line
        // ends at 1, the data starts at 3, and 1 + 2 + 5 + 2 = 10 bytes must be there; the next
        // chunk then starts at 10, where size 0 ends the body.
        for (;;) {
            const qsizetype lineEnd = rest.indexOf("\r\n", at);
            if (lineEnd < 0)
                return;
            bool ok = false;
            // The size is hexadecimal, and anything after a semicolon is a chunk extension, which
            // is cut off.
            const qsizetype size =
                rest.mid(at, lineEnd - at).split(';').value(0).toLongLong(&ok, 16);
            if (!ok || size > kMaxBodyBytes) {
                connection.socket->abort();
                return;
            }
            if (rest.size() < lineEnd + 2 + size + 2)
                return;
            // The length check above also holds for the last chunk, so its closing blank line has
            // arrived by now.
            if (size == 0)
                break;
            body += rest.mid(lineEnd + 2, size);
            at = lineEnd + 2 + size + 2;
        }
        request.body = body;
    } else {
        // Without the header this is 0, so a GET is complete as soon as its head is.
        const qsizetype length = request.header("content-length").toLongLong();
        if (length > kMaxBodyBytes) {
            connection.socket->abort();
            return;
        }
        if (rest.size() < length)
            return;
        request.body = rest.left(length);
    }
    // Set before serving, so that bytes arriving later cannot run the same buffered request a
    // second time.
    connection.streaming = true;
    json::error_code error;
    request.json = json::parse(
        json::string_view(request.body.constData(), static_cast<std::size_t>(request.body.size())),
        error);
    // A body that is not JSON, such as an empty one, does not stop the request: it is still
    // recorded and answered, with null as its JSON.
    if (error)
        request.json = nullptr;
    serve(connection, std::move(request));
}

void ModelServer::serve(Connection& connection, Request request) {
    // Worked out before the request is moved into `m_requests`, after which its fields can no
    // longer be relied on.
    const bool model = request.method == "POST" && request.path.endsWith("/responses");
    m_requests.push_back(std::move(request));
    QTcpSocket* socket = connection.socket;
    // Other requests get a 404 and leave the queue alone, so an unexpected call does not use up a
    // scripted reply.
    if (!model) {
        const QByteArray body =
            R"({"error":{"message":"not found","type":"invalid_request_error"}})";
        socket->write(
            "HTTP/1.1 404 Not Found\r\ncontent-type: application/json\r\ncontent-length: " +
            QByteArray::number(body.size()) + "\r\nconnection: close\r\n\r\n" + body);
        socket->disconnectFromHost();
        return;
    }
    Reply reply;
    if (m_replies.empty()) {
        reply.text = m_fallbackText;
    } else {
        // Copied before the pop, which destroys the queue's front element.
        reply = m_replies.front();
        m_replies.pop_front();
    }
    // Must be handled before the event-stream head is written, since an error needs its own status
    // line and a plain JSON body.
    if (reply.kind == Reply::Kind::Error) {
        const std::string body = json::serialize(json::object{
            {"error",
             {{"message", text(reply.text)}, {"type", "server_error"}, {"code", nullptr}}}});
        socket->write("HTTP/1.1 " + QByteArray::number(reply.status) +
                      " Scripted\r\ncontent-type: application/json\r\ncontent-length: " +
                      QByteArray::number(static_cast<qsizetype>(body.size())) +
                      "\r\nconnection: close\r\n\r\n" + QByteArray::fromStdString(body));
        socket->disconnectFromHost();
        return;
    }
    // Close-delimited: the end of the connection ends the event stream.
    socket->write("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: "
                  "no-cache\r\nconnection: close\r\n\r\n");
    streamReply(connection, reply);
}

void ModelServer::streamReply(Connection& connection, const Reply& reply) {
    QTcpSocket* socket = connection.socket;
    // One number per reply ties its ids together: the third gives "resp_3" with "msg_3", or with
    // "fc_3" and "call_3". A slow reply draws a second number for its message when it ends.
    const int number = ++m_sequence;
    const std::string responseId = "resp_" + std::to_string(number);
    sendEvent(socket, {{"type", "response.created"}, {"response", {{"id", responseId}}}});
    if (reply.kind == Reply::Kind::Slow) {
        connection.slowText = reply.text;
        connection.slowResponseId = responseId;
        connection.slowTimer = new QTimer(socket);
        connection.slowTimer->setSingleShot(true);
        // Captures the socket rather than the connection, because `endSlow` looks the connection
        // up again and does nothing if it is gone.
        connect(connection.slowTimer, &QTimer::timeout, this, [this, socket] { endSlow(socket); });
        connection.slowTimer->start(reply.holdFor);
        return;
    }
    if (reply.kind == Reply::Kind::FunctionCall) {
        const std::string callId =
            reply.callId.isEmpty() ? "call_" + std::to_string(number) : text(reply.callId);
        // The arguments travel as a string holding serialized JSON, not as a nested object.
        json::object item{{"type", "function_call"},
                          {"id", "fc_" + std::to_string(number)},
                          {"call_id", callId},
                          {"name", text(reply.toolName)},
                          {"arguments", json::serialize(reply.arguments)}};
        sendEvent(socket, itemDone(std::move(item)));
    } else {
        // Added, one delta, done: Codex shows the text as a streamed agent message.
        const std::string itemId = "msg_" + std::to_string(number);
        const std::string value = text(reply.text);
        json::object added{{"type", "response.output_item.added"}, {"output_index", 0}};
        added["item"] = json::object{
            {"type", "message"}, {"id", itemId}, {"role", "assistant"}, {"content", json::array{}}};
        sendEvent(socket, added);
        sendEvent(socket, {{"type", "response.output_text.delta"},
                           {"item_id", itemId},
                           {"output_index", 0},
                           {"content_index", 0},
                           {"delta", value}});
        sendEvent(socket, itemDone(messageItem(itemId, value)));
    }
    sendEvent(socket, completed(responseId));
    // Pending events are still sent before the socket closes, and that close marks the end of the
    // stream.
    socket->disconnectFromHost();
}

// Reached from the hold timer and from `finishSlow`. Whichever comes first clears `slowText`, so a
// second call returns without writing another ending.
void ModelServer::endSlow(QTcpSocket* socket) {
    auto found = std::find_if(m_connections.begin(), m_connections.end(),
                              [socket](const auto& c) { return c->socket == socket; });
    if (found == m_connections.end() || !(*found)->slowText)
        return;
    Connection& connection = **found;
    const std::string value = text(*connection.slowText);
    // Cleared before the socket closes, so that `drop` does not count this normal ending as an
    // aborted one.
    connection.slowText.reset();
    connection.slowTimer->stop();
    // The stream already carries `response.created`; the text and the end follow.
    const std::string itemId = "msg_" + std::to_string(++m_sequence);
    sendEvent(socket, itemDone(messageItem(itemId, value)));
    sendEvent(socket, completed(connection.slowResponseId));
    socket->disconnectFromHost();
}

// The event line repeats the object's "type", so each event needs that field as a string.
// Serialized JSON escapes line breaks, so one data line is enough, and the blank line ends the
// event.
void ModelServer::sendEvent(QTcpSocket* socket, const json::object& event) {
    const std::string data = json::serialize(event);
    socket->write("event: " + QByteArray::fromStdString(std::string(event.at("type").as_string())) +
                  "\ndata: " + QByteArray::fromStdString(data) + "\n\n");
}

// Runs when a socket disconnects, whichever side closed it. A `slowText` still set at this point
// means the ending was never written.
void ModelServer::drop(QTcpSocket* socket) {
    auto found = std::find_if(m_connections.begin(), m_connections.end(),
                              [socket](const auto& c) { return c->socket == socket; });
    if (found == m_connections.end())
        return;
    if ((*found)->slowText)
        ++m_aborted; // the client went away while the reply was held (an interrupt)
    m_connections.erase(found);
    // Deletion is deferred because this runs inside a signal of the same socket; the slow timer,
    // its child, goes with it.
    socket->deleteLater();
}

} // namespace testing_support
