#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The client side of WebSocket framing (RFC 6455) without I/O: the upgrade request and the check
// of its answer, masked frames out, frame headers in. The relay socket and the shared Codex
// client each keep their own limits and their own reading of the frames. The masking step and
// the header writer serve a server's side too (the relay stand-in).
namespace platform::websocket {

enum Opcode : int { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// A fresh random key for one upgrade request and the accept value the server must answer it
// with.
struct ClientKey {
    std::string key;
    std::string expectedAccept;
};
ClientKey makeClientKey();

// base64 of the SHA-1 of `key` followed by the protocol's fixed GUID.
std::string acceptFor(std::string_view key);

// "GET `target` HTTP/1.1" with the headers Host, Upgrade, Connection, Sec-WebSocket-Key and
// Sec-WebSocket-Version, every line ended by CR LF, then the empty line.
QByteArray upgradeRequest(QByteArrayView target, QByteArrayView host, std::string_view key);

// Whether the header block of an upgrade answer (from its status line up to the empty line that
// ends it, which may be left out) accepts the upgrade: strict ASCII, a status line of
// HTTP/1.0 or 1.1 with 101, `upgrade` "websocket" in any case, a `connection` token "upgrade" in
// any case, and `sec-websocket-accept` exactly `expectedAccept`. Header names ignore case; a
// later header of a name replaces an earlier one.
bool upgradeAccepted(QByteArrayView headerBlock, std::string_view expectedAccept);

// One final frame as a client sends it: the mask bit with a fresh random key, and the shortest
// length form.
QByteArray maskedFrame(int opcode, QByteArrayView payload);

// The same frame made of `payload` itself: masked where it lies and its header put in front,
// without a copy of the payload when nobody else shares it and it has room before its data for
// the header (at most 14 bytes; see `framePayload`). The same bytes as maskedFrame otherwise.
QByteArray maskedFrame(int opcode, QByteArray&& payload);

// An uninitialised payload of `size` bytes with room before it for a frame's header, for a
// payload written in place and then framed by `maskedFrame(opcode, std::move(payload))`.
QByteArray framePayload(qsizetype size);

// `bytes` XOR the four-byte `mask` repeated from their first byte on, where they lie, a word at a
// time: masking and unmasking are the same step.
void applyMask(char* bytes, std::size_t size, const char* mask);

// The header of one final frame as a server sends it: no mask, the shortest length form.
QByteArray unmaskedFrameHeader(int opcode, std::uint64_t length);

// The header of a frame as it was written, judged by nobody yet.
struct FrameHeader {
    bool final = false;
    int opcode = 0;
    bool reservedBits = false; // any of RSV1-3
    bool masked = false;
    std::uint64_t length = 0;
    // The header's own bytes, masking key included; the key's bytes may still be missing from
    // what was read, like the payload's.
    int size = 0;
    // The length took the shortest form that holds it (a 64-bit length must also leave its top
    // bit clear).
    bool shortestLength = true;
};

// The header at the start of `bytes`; none while its length is not yet all there.
std::optional<FrameHeader> readFrameHeader(QByteArrayView bytes);

} // namespace platform::websocket
