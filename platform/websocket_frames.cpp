#include "platform/websocket_frames.h"

#include "platform/base64.h"
#include "platform/hashes.h"
#include "platform/random.h"

#include <QList>

namespace platform::websocket {

namespace {

constexpr std::string_view acceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool isAscii(QByteArrayView bytes) {
    for (char byte : bytes) {
        if ((static_cast<unsigned char>(byte) & 0x80) != 0)
            return false;
    }
    return true;
}

// "HTTP/1.0 101" or "HTTP/1.1 101", alone or followed by a space and a reason.
bool switchingProtocols(QByteArrayView statusLine) {
    if (!statusLine.startsWith("HTTP/1.0 101") && !statusLine.startsWith("HTTP/1.1 101"))
        return false;
    return statusLine.size() == 12 || statusLine[12] == ' ';
}

bool hasToken(QByteArrayView value, QByteArrayView token) {
    for (const QByteArray& part : value.toByteArray().split(',')) {
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

std::string acceptFor(std::string_view key) {
    std::string keyed(key);
    keyed += acceptGuid;
    return base64Encode(sha1(keyed), true);
}

ClientKey makeClientKey() {
    std::string key = base64Encode(randomBytes(16), true);
    std::string accept = acceptFor(key);
    return {std::move(key), std::move(accept)};
}

QByteArray upgradeRequest(QByteArrayView target, QByteArrayView host, std::string_view key) {
    QByteArray request;
    request += "GET ";
    request += target;
    request += " HTTP/1.1\r\nHost: ";
    request += host;
    request += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
    request += QByteArrayView(key.data(), qsizetype(key.size()));
    request += "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    return request;
}

bool upgradeAccepted(QByteArrayView headerBlock, std::string_view expectedAccept) {
    if (!isAscii(headerBlock))
        return false;
    QByteArray block = headerBlock.toByteArray();
    if (block.endsWith("\r\n\r\n"))
        block.chop(4);
    const QList<QByteArray> lines = block.split('\n');
    auto lineAt = [&](qsizetype index) {
        QByteArray line = lines[index];
        if (line.endsWith('\r'))
            line.chop(1);
        return line;
    };
    if (lines.isEmpty() || !switchingProtocols(lineAt(0)))
        return false;
    std::optional<QByteArray> upgrade;
    std::optional<QByteArray> connection;
    std::optional<QByteArray> accept;
    for (qsizetype index = 1; index < lines.size(); ++index) {
        const QByteArray line = lineAt(index);
        const qsizetype colon = line.indexOf(':');
        if (colon < 1)
            continue;
        const QByteArray name = line.left(colon).toLower();
        QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "upgrade")
            upgrade = std::move(value);
        else if (name == "connection")
            connection = std::move(value);
        else if (name == "sec-websocket-accept")
            accept = std::move(value);
    }
    return upgrade && upgrade->toLower() == "websocket" && connection &&
           hasToken(*connection, "upgrade") && accept &&
           *accept == QByteArrayView(expectedAccept.data(), qsizetype(expectedAccept.size()));
}

QByteArray maskedFrame(int opcode, QByteArrayView payload) {
    const auto length = static_cast<std::uint64_t>(payload.size());
    QByteArray frame;
    frame.reserve(payload.size() + 14);
    frame.append(char(0x80 | opcode));
    if (length < 126) {
        frame.append(char(0x80 | length));
    } else if (length <= 0xffff) {
        frame.append(char(0x80 | 126));
        frame.append(char(length >> 8));
        frame.append(char(length & 0xff));
    } else {
        frame.append(char(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.append(char((length >> shift) & 0xff));
    }
    // Every frame to a server gets its own unpredictable key.
    const std::string mask = randomBytes(4);
    frame.append(mask.data(), 4);
    const qsizetype start = frame.size();
    frame.append(payload);
    char* body = frame.data() + start;
    for (qsizetype i = 0; i < payload.size(); ++i)
        body[i] = char(body[i] ^ mask[std::size_t(i & 3)]);
    return frame;
}

std::optional<FrameHeader> readFrameHeader(QByteArrayView bytes) {
    if (bytes.size() < 2)
        return std::nullopt;
    const auto* head = reinterpret_cast<const unsigned char*>(bytes.data());
    FrameHeader header;
    header.final = (head[0] & 0x80) != 0;
    header.reservedBits = (head[0] & 0x70) != 0;
    header.opcode = head[0] & 0x0f;
    header.masked = (head[1] & 0x80) != 0;
    header.length = head[1] & 0x7f;
    header.size = 2;
    if (header.length == 126) {
        if (bytes.size() < 4)
            return std::nullopt;
        header.length = (std::uint64_t(head[2]) << 8) | head[3];
        header.size = 4;
        header.shortestLength = header.length >= 126;
    } else if (header.length == 127) {
        if (bytes.size() < 10)
            return std::nullopt;
        header.length = 0;
        for (int i = 0; i < 8; ++i)
            header.length = (header.length << 8) | head[2 + i];
        header.size = 10;
        header.shortestLength = header.length >= 65'536 && (header.length >> 63) == 0;
    }
    if (header.masked)
        header.size += 4; // the key is there once the whole frame is
    return header;
}

} // namespace platform::websocket
