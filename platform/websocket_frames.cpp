#include "platform/websocket_frames.h"

#include "platform/base64.h"
#include "platform/hashes.h"
#include "platform/random.h"

#include <QList>

#include <cstring>

namespace platform::websocket {

namespace {

constexpr std::string_view acceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Two bytes, a 64-bit length and the mask key.
constexpr qsizetype maxHeaderBytes = 14;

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

// `payload` XOR the four-byte `mask` repeated, written to `out` (which may be `payload` itself):
// eight bytes at a time, since a large frame is masked whole on the loop.
void maskInto(char* out, QByteArrayView payload, const char* mask) {
    // Built from memory, the word's bytes lie in the mask's order on any machine.
    char wide[8];
    for (int k = 0; k < 8; ++k)
        wide[k] = mask[k & 3];
    std::uint64_t word;
    std::memcpy(&word, wide, sizeof word);
    const char* in = payload.data();
    const std::size_t size = std::size_t(payload.size());
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, in + i, sizeof chunk);
        chunk ^= word;
        std::memcpy(out + i, &chunk, sizeof chunk);
    }
    for (; i < size; ++i)
        out[i] = char(in[i] ^ mask[i & 3]);
}

// A frame's header: final bit, opcode, the shortest length form and, for a client's frame (a
// `mask`), the mask bit and the key.
QByteArray frameHeader(int opcode, std::uint64_t length, const char* mask) {
    const char maskBit = mask ? char(0x80) : char(0);
    QByteArray header;
    header.reserve(maxHeaderBytes);
    header.append(char(0x80 | opcode));
    if (length < 126) {
        header.append(char(maskBit | char(length)));
    } else if (length <= 0xffff) {
        header.append(char(maskBit | 126));
        header.append(char(length >> 8));
        header.append(char(length & 0xff));
    } else {
        header.append(char(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            header.append(char((length >> shift) & 0xff));
    }
    if (mask)
        header.append(mask, 4);
    return header;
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
    // Every frame to a server gets its own unpredictable key.
    const std::string mask = randomBytes(4);
    QByteArray frame = frameHeader(opcode, std::uint64_t(payload.size()), mask.data());
    const qsizetype start = frame.size();
    frame.resize(start + payload.size());
    maskInto(frame.data() + start, payload, mask.data());
    return frame;
}

QByteArray maskedFrame(int opcode, QByteArray&& payload) {
    const std::string mask = randomBytes(4);
    const QByteArray header = frameHeader(opcode, std::uint64_t(payload.size()), mask.data());
    // data() copies a payload that others share first: theirs stays unmasked.
    char* body = payload.data();
    maskInto(body, QByteArrayView(body, payload.size()), mask.data());
    payload.prepend(header);
    return std::move(payload);
}

void applyMask(char* bytes, std::size_t size, const char* mask) {
    maskInto(bytes, QByteArrayView(bytes, qsizetype(size)), mask);
}

QByteArray unmaskedFrameHeader(int opcode, std::uint64_t length) {
    return frameHeader(opcode, length, nullptr);
}

QByteArray framePayload(qsizetype size) {
    QByteArray payload(maxHeaderBytes + size, Qt::Uninitialized);
    // Taken from the front, the room stays free before the data for the header's prepend.
    payload.remove(0, maxHeaderBytes);
    return payload;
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
