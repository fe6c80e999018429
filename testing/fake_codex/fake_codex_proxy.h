#pragma once

#include <QByteArray>

#include <boost/json.hpp>

#include <functional>

namespace fake_codex {

// The server side of `app-server proxy`: reads the client's upgrade request and its masked frames
// from standard input, answers the upgrade as the scenario's `proxy.upgrade` says, and frames
// what the app-server writes. Kept apart from the system's own client framing on purpose, so that
// a mistake in one is not mirrored by the other.
class ProxyFraming {
public:
    struct Handlers {
        // The answer to the upgrade request (empty: the scenario withholds it).
        std::function<void(const QByteArray&)> answer;
        // One whole text message from the client.
        std::function<void(const QByteArray&)> message;
    };

    ProxyFraming(const boost::json::object* proxy, Handlers handlers);
    ~ProxyFraming();
    ProxyFraming(const ProxyFraming&) = delete;
    ProxyFraming& operator=(const ProxyFraming&) = delete;

    void consume(const QByteArray& chunk);

    // `text` as server frames: one final text frame, or the scenario's `fragments` pieces.
    QByteArray textFrames(const QByteArray& text) const;

    // A frame as an action describes it: {opcode, fin, payload | payloadHex | payloadBytes,
    // masked, lengthForm, length, rsv}.
    static QByteArray frameOf(const boost::json::object& spec);

private:
    void readUpgrade();
    void readFrames();
    void note(boost::json::object entry);

    const boost::json::object* m_proxy;
    Handlers m_handlers;
    QByteArray m_buffer;
    QByteArray m_message;
    bool m_upgraded = false;
    int m_framesFd = -1;
    int m_fragments = 1;
};

} // namespace fake_codex
