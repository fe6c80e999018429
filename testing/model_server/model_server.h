#pragma once

// A loopback stand-in for the model provider of the real Codex CLI: it takes Responses-API
// requests (POST <base_url>/responses) and streams scripted replies as server-sent events, so
// real turns run offline.

#include "testing/http_headers/received_headers.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <boost/json.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

class QTcpServer;
class QTcpSocket;

namespace testing_support {

class ModelServer : public QObject {
public:
    struct Request {
        QByteArray method;
        QByteArray path;
        testing_http::ReceivedHeaders headers;
        QByteArray body;
        boost::json::value json; // the parsed body; null when it is not JSON

        // The first header of that name, compared without case; empty when absent.
        QByteArray header(const QByteArray& name) const {
            return testing_http::headerValue(headers, name);
        }
    };

    ModelServer();
    ~ModelServer() override;

    // Listens on 127.0.0.1, port 0. Throws std::runtime_error.
    void listen();
    quint16 port() const;
    // The provider's `base_url`: http://127.0.0.1:<port>/v1
    QString baseUrl() const;

    // Replies, used in order by the model requests; with none queued the server answers with
    // the fallback text ("Done.").
    void replyText(const QString& text);
    // A `function_call` item naming `exec_command` with {cmd, sandbox_permissions}.
    void replyFunctionCall(const QString& cmd,
                           const QString& sandboxPermissions = QStringLiteral("require_escalated"),
                           const QString& callId = {});
    // A `function_call` item naming any tool with these arguments.
    void replyToolCall(const QString& name, const boost::json::object& arguments,
                       const QString& callId = {});
    // Streams `response.created`, then holds the stream open until `finishSlow` or `holdFor`
    // passes, and ends it with `text`.
    void replySlow(std::chrono::milliseconds holdFor,
                   const QString& text = QStringLiteral("Done."));
    // An HTTP error status with a JSON error body.
    void replyError(int status, const QString& message = QStringLiteral("scripted failure"));
    void setFallbackText(const QString& text) { m_fallbackText = text; }

    // Ends every held slow stream now.
    void finishSlow();
    // Slow streams open at the moment, and those the client closed before they ended.
    int heldStreams() const;
    int abortedStreams() const { return m_aborted; }

    // Every complete request, in arrival order, and the model requests among them.
    const std::vector<Request>& requests() const { return m_requests; }
    std::vector<const Request*> modelRequests() const;
    // Forgets the requests received so far, for a long run that keeps none of them.
    void clearRequests() { m_requests.clear(); }

private:
    struct Reply {
        enum class Kind { Text, FunctionCall, Slow, Error };
        Kind kind = Kind::Text;
        QString text;
        QString callId;
        QString toolName;
        boost::json::object arguments;
        int status = 500;
        std::chrono::milliseconds holdFor{0};
    };
    struct Connection;

    void onConnection();
    void onReadable(Connection& connection);
    void serve(Connection& connection, Request request);
    void streamReply(Connection& connection, const Reply& reply);
    void endSlow(QTcpSocket* socket);
    void sendEvent(QTcpSocket* socket, const boost::json::object& event);
    void drop(QTcpSocket* socket);

    QTcpServer* m_server;
    std::deque<Reply> m_replies;
    QString m_fallbackText = QStringLiteral("Done.");
    std::vector<Request> m_requests;
    std::vector<std::unique_ptr<Connection>> m_connections;
    int m_sequence = 0;
    int m_aborted = 0;
};

} // namespace testing_support
