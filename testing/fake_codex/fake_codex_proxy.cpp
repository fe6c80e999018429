/*
 * Plays the server side of a WebSocket connection on a byte stream, with JSON specs able to bend
 * the handshake and single frames. `consume` collects input in `m_buffer`; `readUpgrade` takes the
 * HTTP request off its front once, and `readFrames` then decodes what follows. Results leave
 * through `m_handlers`: the upgrade answer, then each completed text message. In the other
 * direction, `textFrames` and `frameOf` only build bytes and leave the sending to the caller.
 */
#include "testing/fake_codex/fake_codex_proxy.h"

#include "testing/fake_codex/fake_codex_output.h"
#include "testing/fake_codex/fake_codex_values.h"

#include <QCryptographicHash>
#include <QList>

#include <fcntl.h>
#include <unistd.h>

namespace fake_codex {

namespace json = boost::json;

namespace {

// The WebSocket handshake's proof: the client's key joined to the protocol's fixed GUID, hashed
// with SHA-1 and given in base64.
QByteArray acceptOf(const QByteArray& key) {
    return QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                    QCryptographicHash::Sha1)
        .toBase64();
}

// `name` must be in lower case, because only the request's side is lowered. Trimming also removes
// the CR left by splitting at LF. The first match wins, and a missing header gives an empty value.
QByteArray headerValue(const QByteArray& request, const QByteArray& name) {
    for (const QByteArray& line : request.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name)
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

bool listed(const json::object* object, std::string_view key, std::string_view name) {
    const auto* value = object ? object->if_contains(key) : nullptr;
    if (!value || !value->is_array())
        return false;
    for (const auto& entry : value->get_array()) {
        if (const auto* text = entry.if_string(); text && *text == name)
            return true;
    }
    return false;
}

// `raw` comes first, then `rawBytes`; either one replaces the whole answer, so the other settings
// count only when neither applies.
QByteArray upgradeAnswer(const json::object* spec, const QByteArray& key) {
    if (spec && spec->contains("raw"))
        return bytesOf(textOf(spec, "raw"));
    if (const auto bytes = intOf(spec, "rawBytes"); bytes > 0)
        return QByteArray(static_cast<qsizetype>(bytes), 'x');
    QByteArray answer = bytesOf(textOf(spec, "status", "HTTP/1.1 101 Switching Protocols"));
    answer += "\r\n";
    if (!listed(spec, "omit", "upgrade"))
        answer += "upgrade: websocket\r\n";
    if (!listed(spec, "omit", "connection"))
        answer += "connection: Upgrade\r\n";
    // Any value besides "right" and "omit" gives a well-formed header computed from a changed key,
    // so it doesn't match what the client expects.
    const std::string accept = textOf(spec, "accept", "right");
    if (accept == "right")
        answer += "sec-websocket-accept: " + acceptOf(key) + "\r\n";
    else if (accept != "omit")
        answer += "sec-websocket-accept: " + acceptOf(key + "x") + "\r\n";
    if (const auto* headers = spec ? spec->if_contains("headers") : nullptr;
        headers && headers->is_array()) {
        for (const auto& line : headers->get_array()) {
            if (const auto* text = line.if_string())
                answer += bytesOf(*text) + "\r\n";
        }
    }
    // Padding makes the whole block, empty line included, exactly this long.
    if (const auto total = intOf(spec, "blockBytes"); total > 0) {
        // For an answer of 129 bytes so far and `blockBytes` 200, `fixed` is 140 and the padding
        // 60 characters. A total no larger than `fixed` adds no padding, and the block keeps its
        // natural length.
        const qsizetype fixed = answer.size() + 7 + 2 + 2; // "x-pad: " ... CR LF, then CR LF
        if (total > fixed)
            answer += "x-pad: " + QByteArray(static_cast<qsizetype>(total) - fixed, 'p') + "\r\n";
    }
    answer += "\r\n";
    return answer;
}

QByteArray serverFrame(int opcode, bool final, const QByteArray& payload) {
    json::object spec{
        {"opcode", opcode}, {"fin", final}, {"payloadHex", payload.toHex().toStdString()}};
    return ProxyFraming::frameOf(spec);
}

} // namespace

// The JSON behind `proxy` is kept by pointer and read again at the upgrade, so it must outlive
// this object.
ProxyFraming::ProxyFraming(const json::object* proxy, Handlers handlers)
    : m_proxy(proxy)
    , m_handlers(std::move(handlers)) {
    const std::string frames = textOf(proxy, "framesFile");
    if (!frames.empty())
        m_framesFd = ::open(frames.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    m_fragments = static_cast<int>(std::max<std::int64_t>(1, intOf(proxy, "fragments", 1)));
}

ProxyFraming::~ProxyFraming() {
    if (m_framesFd >= 0)
        ::close(m_framesFd);
}

void ProxyFraming::note(json::object entry) {
    if (m_framesFd < 0)
        return;
    const std::string line = json::serialize(entry) + "\n";
    writeAll(m_framesFd, line.data(), static_cast<qsizetype>(line.size()));
}

void ProxyFraming::consume(const QByteArray& chunk) {
    m_buffer += chunk;
    if (!m_upgraded)
        readUpgrade();
    // Tested anew rather than as an `else`, so frames that arrive in the same chunk as the end of
    // the request are read at once.
    if (m_upgraded)
        readFrames();
}

void ProxyFraming::readUpgrade() {
    const qsizetype end = m_buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    const QByteArray request = m_buffer.left(end + 4);
    m_buffer.remove(0, end + 4);
    // Set even when the answer is withheld below: a hanging upgrade is still noted, and later
    // input is read as frames.
    m_upgraded = true;
    note(json::object{{"upgrade", request.toStdString()}});
    const json::object* spec = objectOf(m_proxy, "upgrade");
    if (boolOf(spec, "hang"))
        return;
    m_handlers.answer(upgradeAnswer(spec, headerValue(request, "sec-websocket-key")));
}

void ProxyFraming::readFrames() {
    for (;;) {
        if (m_buffer.size() < 2)
            return;
        const auto* head = reinterpret_cast<const unsigned char*>(m_buffer.constData());
        const bool final = (head[0] & 0x80) != 0;
        const int opcode = head[0] & 0x0f;
        const bool masked = (head[1] & 0x80) != 0;
        std::uint64_t length = head[1] & 0x7f;
        int lengthForm = 7;
        qsizetype at = 2;
        // 126 and 127 are markers for a longer length, sent high byte first: 126, 0x01, 0x00 means
        // 256 bytes. `lengthForm` keeps which form the client chose, for the note.
        if (length == 126) {
            if (m_buffer.size() < 4)
                return;
            length = (std::uint64_t(head[2]) << 8) | head[3];
            lengthForm = 16;
            at = 4;
        } else if (length == 127) {
            if (m_buffer.size() < 10)
                return;
            length = 0;
            for (int i = 0; i < 8; ++i)
                length = (length << 8) | head[2 + i];
            lengthForm = 64;
            at = 10;
        }
        const qsizetype keyAt = at;
        if (masked)
            at += 4;
        if (std::uint64_t(m_buffer.size() - at) < length)
            return;
        QByteArray payload = m_buffer.mid(at, static_cast<qsizetype>(length));
        if (masked) {
            // The four key bytes repeat over the payload. The key is read from `m_buffer`, so this
            // must come before the frame is removed from it.
            for (qsizetype i = 0; i < payload.size(); ++i)
                payload[i] = char(payload[i] ^ m_buffer[keyAt + (i & 3)]);
        }
        m_buffer.remove(0, at + static_cast<qsizetype>(length));
        json::object entry{{"opcode", opcode},
                           {"fin", final},
                           {"masked", masked},
                           {"lengthForm", lengthForm},
                           {"length", length}};
        // Opcodes from 8 up are control frames such as close and ping. They are only noted, with
        // their payload, and may arrive between the fragments of a message without disturbing
        // `m_message`.
        if (opcode >= 8)
            entry["payloadHex"] = payload.toHex().toStdString();
        note(std::move(entry));
        if (opcode == 0 || opcode == 1) {
            m_message += payload;
            // A message is handed over once, at its final frame: "hel" with opcode 1 and then "lo"
            // with opcode 0 arrive as "hello". The exchange empties `m_message` before the handler
            // runs. Binary frames are noted but not gathered.
            if (final)
                m_handlers.message(std::exchange(m_message, QByteArray()));
        }
    }
}

// Ten bytes in three fragments become 3, 3 and 4, the last taking the remainder. The first frame
// has opcode 1, the others 0, and only the last is final. A text with fewer bytes than fragments
// goes out whole, as its pieces would be empty.
QByteArray ProxyFraming::textFrames(const QByteArray& text) const {
    if (m_fragments <= 1 || text.size() < m_fragments)
        return serverFrame(1, true, text);
    QByteArray frames;
    const qsizetype piece = text.size() / m_fragments;
    for (int index = 0; index < m_fragments; ++index) {
        const bool last = index == m_fragments - 1;
        const qsizetype from = index * piece;
        const QByteArray part = last ? text.mid(from) : text.mid(from, piece);
        frames += serverFrame(index == 0 ? 1 : 0, last, part);
    }
    return frames;
}

QByteArray ProxyFraming::frameOf(const json::object& spec) {
    QByteArray payload;
    if (spec.contains("payloadHex"))
        payload = QByteArray::fromHex(bytesOf(textOf(&spec, "payloadHex")));
    else if (const auto bytes = intOf(&spec, "payloadBytes"); bytes > 0)
        payload = QByteArray(static_cast<qsizetype>(bytes), 'x');
    else
        payload = bytesOf(textOf(&spec, "payload"));
    // The announced length goes only into the header and may differ from the payload: "abc" with
    // `length` 10 leaves a reader waiting for seven more bytes.
    const auto length = static_cast<std::uint64_t>(
        intOf(&spec, "length", static_cast<std::int64_t>(payload.size())));
    const bool masked = boolOf(&spec, "masked");
    const int rsv = static_cast<int>(intOf(&spec, "rsv")) & 0x7;
    int form = static_cast<int>(intOf(&spec, "lengthForm"));
    // Picks the shortest form: 125 fits 7 bits, 126 needs 16 and 65536 needs 64. A form given in
    // the spec is used as it is, so a short length can be sent in a long form.
    if (form == 0)
        form = length < 126 ? 7 : length <= 0xffff ? 16 : 64;

    QByteArray frame;
    // A final text frame without reserved bits starts with 0x81; `rsv` 4 sets the highest of the
    // three and makes it 0xC1.
    frame.append(char((boolOf(&spec, "fin", true) ? 0x80 : 0) | (rsv << 4) |
                      (intOf(&spec, "opcode", 1) & 0x0f)));
    const char maskBit = masked ? char(0x80) : char(0);
    if (form == 7) {
        frame.append(char(maskBit | char(length & 0x7f)));
    } else if (form == 16) {
        frame.append(char(maskBit | 126));
        frame.append(char((length >> 8) & 0xff));
        frame.append(char(length & 0xff));
    } else {
        frame.append(char(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.append(char((length >> shift) & 0xff));
    }
    if (masked) {
        // A fixed key makes the same spec give the same bytes on every run. It goes between the
        // length and the payload, where a reader expects it.
        const char key[4] = {0x11, 0x22, 0x33, 0x44};
        frame.append(key, 4);
        for (qsizetype i = 0; i < payload.size(); ++i)
            payload[i] = char(payload[i] ^ key[i & 3]);
    }
    frame += payload;
    return frame;
}

} // namespace fake_codex
