#pragma once

#include "platform/base64.h"
#include "platform/hashes.h"

#include <QByteArray>

namespace testing_relay {

// The server's answer to a client's WebSocket upgrade request, for loopback servers that speak
// raw bytes after it; empty when the request carries no key.
inline QByteArray upgradeAnswer(const QByteArray& request) {
    const auto at = request.indexOf("Sec-WebSocket-Key:");
    if (at < 0)
        return {};
    const auto end = request.indexOf("\r\n", at);
    const QByteArray key = request.mid(at + 18, end - at - 18).trimmed();
    const std::string accept = platform::base64Encode(
        platform::sha1(key.toStdString() + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"), true);
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           QByteArray::fromStdString(accept) + "\r\n\r\n";
}

} // namespace testing_relay
