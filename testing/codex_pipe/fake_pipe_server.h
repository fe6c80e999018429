#pragma once

#include "platform/json.h"

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QLocalServer;
class QLocalSocket;

// The pipe Codex clients share, played by a server on a Unix-domain socket: it frames messages
// as the pipe does (4-byte little-endian length, then JSON text), answers the `initialize`
// handshake, and sends what the test asks, malformed bytes included. It serves one client at a
// time: a new connection replaces the one before.
namespace codex_pipe {

namespace json = platform::json;

struct FakePipeServerOptions {
    // Answer every `initialize` request; off, the client waits for an answer that never comes.
    bool answerHandshake = true;
    // What the answer assigns.
    std::string clientId = "observer-client";
    std::string resultType = "success";
};

class FakePipeServer {
public:
    // Listens at `path` (removing a stale socket file there). Throws std::runtime_error when it
    // cannot.
    explicit FakePipeServer(std::string path, FakePipeServerOptions options = {});
    ~FakePipeServer();
    FakePipeServer(const FakePipeServer&) = delete;
    FakePipeServer& operator=(const FakePipeServer&) = delete;

    const std::string& path() const { return m_path; }
    FakePipeServerOptions& options() { return m_options; }

    // Connections accepted so far.
    int accepted() const { return m_accepted; }
    // Whether a client is connected now (as far as this side knows).
    bool hasClient() const;
    // Every message clients sent, in order, across connections.
    const std::vector<json::object>& received() const { return m_received; }
    // The received messages of `type` and, when given, `method`.
    std::vector<json::object> receivedOf(std::string_view type, std::string_view method = {}) const;
    // How many follow announcements named `conversationId`.
    int followsOf(std::string_view conversationId) const;
    // Bytes the current client sent that do not make a whole frame or are not JSON objects.
    bool sawMalformed() const { return m_malformed; }

    // `message` as one frame to the current client.
    void send(const json::object& message);
    // Bytes as they are, for malformed frames and split writes.
    void sendRaw(const QByteArray& bytes);
    // Closes the current client's connection.
    void dropClient();

private:
    void accept();
    void read();

    std::string m_path;
    FakePipeServerOptions m_options;
    std::unique_ptr<QLocalServer> m_server;
    QLocalSocket* m_client = nullptr;
    QByteArray m_buffer;
    std::vector<json::object> m_received;
    int m_accepted = 0;
    bool m_malformed = false;
};

// Frames and messages of the pipe, for tests to send.

// The 4-byte little-endian length prefix alone.
QByteArray lengthPrefix(std::uint32_t length);
// `text` behind its byte count.
QByteArray frame(std::string_view text);

json::object broadcast(std::string_view method, const std::string& sourceClientId,
                       std::int64_t version, json::object params);
// A conversation state: `id` first, then `fields` in their order.
json::object conversationState(const std::string& id, json::object fields = {});
// A state snapshot of `conversationId` at `revision` (message version 11 unless given).
json::object snapshot(const std::string& sourceClientId, const std::string& conversationId,
                      std::int64_t revision, json::object state, std::int64_t version = 11);
// Patches from `baseRevision` to `revision`.
json::object patches(const std::string& sourceClientId, const std::string& conversationId,
                     std::int64_t baseRevision, std::int64_t revision, json::array list);
// Another client announces it follows `conversationId` (message version 1 unless given).
json::object followingChanged(const std::string& sourceClientId, const std::string& conversationId,
                              std::int64_t version = 1);
// Another client asks who follows `conversationId`.
json::object followingStatusRequested(const std::string& sourceClientId,
                                      const std::string& conversationId);
json::object clientStatus(const std::string& clientId, std::string_view status);
json::object discoveryRequest(const json::value& requestId);

} // namespace codex_pipe
