/*
 * Takes an accepted connection from its HTTP request through the WebSocket upgrade to its end, all
 * from the event loop. Read wake-ups enter at readable(), which reads the request, reads frames or
 * drops input according to the socket's flags. Small reads gather in m_in, while a frame that is
 * not yet whole moves to m_frame and is filled there. Outgoing bytes queue in m_out and leave in
 * order through flushWrites(). An orderly end drains that queue and waits for the client; endNow()
 * closes the descriptor and schedules the report. Handlers must be set before the loop delivers
 * the first read.
 */
#include "testing/relay/server_socket.h"

#include "platform/websocket_frames.h"

#include <QList>
#include <QStringDecoder>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace testing_relay {

namespace ws = platform::websocket;

namespace {

// What one read takes while no payload is being filled: a request, frame headers, small frames.
constexpr qsizetype bufferedRead = 4096;
// Reads and writes per wake-up, so that one busy socket leaves the loop to the others.
constexpr int roundsPerWake = 64;
// Chunks handed to one sendmsg. A frame with a payload takes two, its header and its bytes, so 16
// covers eight such frames.
constexpr int maxVectors = 16;

// The first, third and fourth go out in close frames; noStatus is recorded locally when the
// client's close carries no code.
enum CloseCode : int {
    protocolError = 1002,
    noStatus = 1005,
    invalidPayload = 1007,
    messageTooBig = 1009,
};

// A complete answer with an empty body, so the caller can queue it and finish at once.
QByteArray httpRefusal(const char* status) {
    return QByteArray("HTTP/1.1 ") + status + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

// The header block's lines after the request line, names lower-cased.
struct Request {
    QByteArray method;
    QByteArray target;
    QByteArray version;
    QByteArray upgrade;
    QByteArray key;
    QByteArray websocketVersion;
};

// Expects the block without its closing blank line. A request line that is not exactly three words
// leaves method, target and version empty, which answerRequest() then refuses. When a header is
// repeated, the last one wins.
Request readRequestBlock(QByteArrayView block) {
    Request request;
    const QList<QByteArray> lines = block.toByteArray().split('\n');
    for (qsizetype index = 0; index < lines.size(); ++index) {
        QByteArray line = lines[index];
        // Splitting at the line feed leaves the carriage return of each CRLF behind.
        if (line.endsWith('\r'))
            line.chop(1);
        if (index == 0) {
            const QList<QByteArray> words = line.split(' ');
            if (words.size() == 3) {
                request.method = words[0];
                request.target = words[1];
                request.version = words[2];
            }
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        // Skips lines with no colon (-1) and lines with an empty name (0).
        if (colon < 1)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        // The upgrade token is compared without regard to case, so it is lowered here; the key
        // keeps its case because the accept value is computed from its exact characters.
        if (name == "upgrade")
            request.upgrade = value.toLower();
        else if (name == "sec-websocket-key")
            request.key = value;
        else if (name == "sec-websocket-version")
            request.websocketVersion = value;
    }
    return request;
}

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

} // namespace

// Takes ownership of the descriptor. It must be non-blocking: the read and write loops run until
// the kernel has nothing more to give or take, and would otherwise stall the event loop.
ServerSocket::ServerSocket(qintptr descriptor, QObject* parent)
    : QObject(parent)
    , m_fd(int(descriptor)) {
    const int flags = ::fcntl(m_fd, F_GETFL);
    ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK);
    // A request's answer is one small frame: it goes out at once, not after the client's ack.
    const int noDelay = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    m_readNotifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    QObject::connect(m_readNotifier.get(), &QSocketNotifier::activated, this,
                     [this] { readable(); });
    m_writeNotifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Write);
    // A socket is writable nearly all the time, so this notifier stays off until flushWrites() has
    // bytes left over; otherwise it would wake the loop constantly.
    m_writeNotifier->setEnabled(false);
    QObject::connect(m_writeNotifier.get(), &QSocketNotifier::activated, this,
                     [this] { flushWrites(); });
    m_grace.setSingleShot(true);
    QObject::connect(&m_grace, &QTimer::timeout, this, [this] { endNow(); });
}

// The notifiers go first, so that neither still watches the descriptor number when it is closed.
// After endNow() m_fd is -1 and nothing is closed twice. Destruction itself does not call onEnded.
ServerSocket::~ServerSocket() {
    m_readNotifier.reset();
    m_writeNotifier.reset();
    if (m_fd >= 0)
        ::close(m_fd);
}

void ServerSocket::setHandlers(Handlers handlers) {
    m_handlers = std::move(handlers);
}

// ---- the upgrade -------------------------------------------------------------------------------

void ServerSocket::readable() {
    if (!alive())
        return;
    // Tested first because a refused request finishes without ever being upgraded.
    if (m_finishing)
        discardInput();
    else if (!m_requestRead)
        readRequest();
    else if (m_upgraded)
        readFrames();
}

// Also called with 0, the client's end of stream, which skips both errno tests and ends the
// socket. False means the caller must return, as the descriptor may be gone.
bool ServerSocket::readFailed(long result) {
    if (result < 0 && errno == EINTR)
        return true;
    if (result < 0 && wouldBlock(errno))
        return false;
    // The client went away (or broke the connection) without a close handshake.
    m_out.clear();
    endNow();
    return false;
}

long ServerSocket::readBuffered() {
    // Grows the buffer by a full read, then trims it to what came; on an error or end of stream it
    // returns to its former size.
    const qsizetype before = m_in.size();
    m_in.resize(before + bufferedRead);
    const long got = ::recv(m_fd, m_in.data() + before, std::size_t(bufferedRead), 0);
    m_in.resize(before + std::max(got, 0L));
    return got;
}

void ServerSocket::readRequest() {
    for (int round = 0; round < roundsPerWake && alive(); ++round) {
        const long got = readBuffered();
        if (got <= 0) {
            if (readFailed(got))
                continue;
            return;
        }
        // The search covers the whole buffer, so a blank line split between two reads is still
        // found.
        const qsizetype end = m_in.indexOf("\r\n\r\n");
        if (end >= 0)
            return answerRequest(end);
        // Applies to a request whose end has not been seen. At exactly 16384 bytes reading goes
        // on, so the buffer can reach 20480 before the refusal.
        if (m_in.size() > maxRequestBytes) {
            m_out.push_back({httpRefusal("431 Request Header Fields Too Large")});
            return finishAfterWrites();
        }
    }
}

void ServerSocket::answerRequest(qsizetype end) {
    m_requestRead = true;
    const Request request = readRequestBlock(QByteArrayView(m_in).first(end));
    // Skips the four bytes of the blank line. With `end` at 200, anything from offset 204 on is
    // the client's first frames.
    m_inAt = end + 4;
    const bool plainGet = request.method == "GET" && request.version.startsWith("HTTP/1.") &&
                          request.target.startsWith('/') && request.upgrade.isEmpty();
    // The handler is called through a copy, so it may replace the socket's handlers while it runs.
    // The URL is set beforehand so that it can read requestUrl(). An empty result falls through to
    // the 400 below, since a plain GET has no upgrade header.
    if (auto onPlainGet = m_handlers.onPlainGet; plainGet && onPlainGet) {
        m_requestUrl = QUrl::fromEncoded(request.target);
        if (std::optional<QByteArray> answer = onPlainGet()) {
            m_out.push_back({*std::move(answer)});
            return finishAfterWrites();
        }
    }
    if (request.method != "GET" || !request.version.startsWith("HTTP/1.") ||
        !request.target.startsWith('/') || request.upgrade != "websocket" ||
        request.key.isEmpty() || request.websocketVersion != "13") {
        m_out.push_back({httpRefusal("400 Bad Request")});
        return finishAfterWrites();
    }
    m_requestUrl = QUrl::fromEncoded(request.target);
    m_key = request.key;
    // The handler may give the socket handlers of its own, this one's among them.
    if (auto onRequest = m_handlers.onRequest)
        onRequest();
    // Frames the client sent right behind its request.
    if (m_upgraded && alive() && !m_finishing)
        parseBuffered();
}

// Does nothing unless a request is waiting for its answer. The 101 enters m_out before any frame
// can, because sendText() and sendBinary() require m_upgraded.
void ServerSocket::acceptUpgrade() {
    if (!alive() || !m_requestRead || m_upgraded || m_finishing)
        return;
    m_upgraded = true;
    const std::string accept = ws::acceptFor(m_key.toStdString());
    m_out.push_back({"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                     QByteArray::fromStdString(accept) + "\r\n\r\n"});
    flushWrites();
}

void ServerSocket::rejectUpgrade() {
    if (!alive() || m_upgraded || m_finishing)
        return;
    m_out.push_back({httpRefusal("403 Forbidden")});
    finishAfterWrites();
}

// ---- incoming frames ---------------------------------------------------------------------------

void ServerSocket::readFrames() {
    for (int round = 0; round < roundsPerWake && alive() && !m_finishing; ++round) {
        if (m_frame) {
            // The rest of a payload goes straight where the frame is delivered from.
            Incoming& frame = *m_frame;
            // Asks for no more than this payload lacks, so the next frame's header stays in the
            // kernel for readBuffered().
            const qsizetype wanted = frame.payload.size() - frame.filled;
            const long got =
                ::recv(m_fd, frame.payload.data() + frame.filled, std::size_t(wanted), 0);
            if (got <= 0) {
                if (readFailed(got))
                    continue;
                return;
            }
            frame.filled += got;
            // m_frame is emptied before delivery, so a handler that closes the socket finds no
            // frame in progress and the next round reads a header.
            if (frame.filled == frame.payload.size())
                frameDone(std::move(*std::exchange(m_frame, nullptr)));
            continue;
        }
        const long got = readBuffered();
        if (got <= 0) {
            if (readFailed(got))
                continue;
            return;
        }
        parseBuffered();
    }
}

// Keeps reading after the socket has stopped taking frames, both to notice the client's end and
// because closing a TCP socket with unread input can reset the connection and lose the last bytes
// sent.
void ServerSocket::discardInput() {
    char scratch[bufferedRead];
    for (int round = 0; round < roundsPerWake && alive(); ++round) {
        const long got = ::recv(m_fd, scratch, sizeof scratch, 0);
        if (got > 0)
            continue;
        if (got == 0) {
            // The client ended its side after the close: the connection is over.
            m_out.clear();
            endNow();
            return;
        }
        if (!readFailed(got))
            return;
    }
}

void ServerSocket::parseBuffered() {
    // Stops at a partial frame. That frame has taken everything left in m_in, so the buffer is
    // empty whenever m_frame is set and direct reads continue at the right byte.
    while (alive() && !m_finishing && !m_frame && takeHeader()) {
    }
    if (m_inAt >= m_in.size()) {
        m_in.resize(0);
        m_inAt = 0;
    } else if (m_inAt > 0) {
        // Consumed bytes are removed once after the loop, so a run of small frames costs a single
        // move.
        m_in.remove(0, m_inAt);
        m_inAt = 0;
    }
}

// True means a frame was taken, whole or in part, and m_inAt has moved past it. False leaves
// m_inAt where it was.
bool ServerSocket::takeHeader() {
    const QByteArrayView rest = QByteArrayView(m_in).sliced(m_inAt);
    const std::optional<ws::FrameHeader> header = ws::readFrameHeader(rest);
    if (!header || rest.size() < header->size)
        return false;
    const bool control = (header->opcode & 0x8) != 0;
    const bool known = control ? (header->opcode == ws::close || header->opcode == ws::ping ||
                                  header->opcode == ws::pong)
                               : (header->opcode == ws::continuation ||
                                  header->opcode == ws::text || header->opcode == ws::binary);
    // A client masks every frame; a continuation needs a message in progress and a new message
    // none; a control frame is whole and small.
    const bool wellFormed =
        known && !header->reservedBits && header->masked &&
        (control ? header->final && header->length <= 125
                 : (header->opcode == ws::continuation) == (m_messageOpcode != 0));
    if (!wellFormed) {
        fail(protocolError);
        return false;
    }
    // Checked before the payload is allocated. The length is tested first so the subtraction
    // cannot wrap: with 200 MiB already joined, a fragment of 56 MiB passes and one byte more is
    // refused.
    if (!control && (header->length > maxMessageBytes ||
                     std::uint64_t(m_message.size()) > maxMessageBytes - header->length)) {
        fail(messageTooBig);
        return false;
    }
    Incoming frame;
    frame.opcode = header->opcode;
    frame.final = header->final;
    // The mask is the header's last four bytes; the check above has made sure that the frame is
    // masked.
    std::memcpy(frame.mask, rest.data() + header->size - 4, 4);
    frame.payload = QByteArray(qsizetype(header->length), Qt::Uninitialized);
    // For a 10000-byte payload behind an 8-byte header in a 4096-byte buffer, 4088 bytes are
    // copied here and readFrames() receives the other 5912 in place.
    const qsizetype present = std::min(rest.size() - header->size, qsizetype(header->length));
    std::memcpy(frame.payload.data(), rest.data() + header->size, std::size_t(present));
    frame.filled = present;
    m_inAt += header->size + present;
    if (frame.filled == frame.payload.size())
        frameDone(std::move(frame));
    else
        m_frame = std::make_unique<Incoming>(std::move(frame));
    return true;
}

void ServerSocket::frameDone(Incoming frame) {
    // Unmasking waits for the whole payload, so the mask always starts at its first byte.
    ws::applyMask(frame.payload.data(), std::size_t(frame.payload.size()), frame.mask);
    if ((frame.opcode & 0x8) != 0)
        controlFrame(frame.opcode, frame.payload);
    else
        dataFrame(frame.opcode, frame.final, std::move(frame.payload));
}

void ServerSocket::controlFrame(int opcode, const QByteArray& payload) {
    if (opcode == ws::ping) {
        if (!m_closeSent)
            queueFrame(ws::pong, payload);
        return;
    }
    if (opcode == ws::pong)
        return;
    // A close payload is empty or starts with a two-byte code, so a single byte is malformed.
    if (payload.size() == 1)
        return fail(protocolError);
    // The code is big-endian: bytes 0x03 0xE8 give 1000. The casts keep bytes above 0x7f from
    // being sign-extended.
    const int code = payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) |
                                               static_cast<unsigned char>(payload[1])
                                         : int(noStatus);
    if (!m_closeSent) {
        m_closeCode = code;
        // The answer repeats the client's code.
        queueFrame(ws::close, payload.first(std::min<qsizetype>(payload.size(), 2)));
        m_closeSent = true;
    }
    finishAfterWrites();
}

// Control frames may arrive between fragments; they bypass this method and leave m_message and
// m_messageOpcode untouched.
void ServerSocket::dataFrame(int opcode, bool final, QByteArray payload) {
    if (opcode != ws::continuation)
        m_messageOpcode = opcode;
    if (!final) {
        m_message.append(payload);
        return;
    }
    QByteArray whole;
    // A message in one frame is moved along without a copy; only joined fragments pass through
    // m_message.
    if (m_message.isEmpty()) {
        whole = std::move(payload);
    } else {
        m_message.append(payload);
        whole = std::exchange(m_message, QByteArray());
    }
    const int kind = std::exchange(m_messageOpcode, 0);
    // After its close the socket delivers nothing more.
    if (m_closeSent)
        return;
    if (kind == ws::binary) {
        if (m_handlers.onBinary)
            m_handlers.onBinary(whole);
        return;
    }
    // A leading byte-order mark is part of the text: it is forwarded as it came.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless |
                                                     QStringConverter::Flag::ConvertInitialBom);
    // Text is decoded once it is whole, because a character's bytes may be split between two
    // fragments.
    const QString text = decoder.decode(whole);
    if (decoder.hasError())
        return fail(invalidPayload);
    if (m_handlers.onText)
        m_handlers.onText(text, whole);
}

// The code goes out high byte first, so 1002 becomes 3 and 234. If a close was already sent, its
// code stands and no second close frame follows.
void ServerSocket::fail(int code) {
    if (!m_closeSent && m_upgraded) {
        QByteArray payload(2, Qt::Uninitialized);
        payload[0] = char(code >> 8);
        payload[1] = char(code & 0xff);
        queueFrame(ws::close, payload);
        m_closeSent = true;
        m_closeCode = code;
    }
    finishAfterWrites();
}

// ---- outgoing frames ---------------------------------------------------------------------------

void ServerSocket::sendText(const QString& text) {
    if (isOpen())
        queueFrame(ws::text, text.toUtf8());
}

void ServerSocket::sendBinary(const QByteArray& bytes) {
    if (isOpen())
        queueFrame(ws::binary, bytes);
}

void ServerSocket::close(int code, const QString& reason) {
    if (!alive() || m_closeSent)
        return;
    // Without an upgrade there is no frame to carry the code, so the connection simply ends.
    if (!m_upgraded)
        return abort();
    QByteArray payload(2, Qt::Uninitialized);
    payload[0] = char(code >> 8);
    payload[1] = char(code & 0xff);
    // A control frame holds 125 bytes; the reason is cut at a character's start.
    QByteArray why = reason.toUtf8();
    // 123 is the 125-byte limit less the two bytes of the code. If a three-byte character occupies
    // bytes 121 to 123, the cut steps back from 123 to 121 and leaves it out whole.
    qsizetype cut = std::min<qsizetype>(why.size(), 123);
    while (cut > 0 && cut < why.size() && (static_cast<unsigned char>(why[cut]) & 0xc0) == 0x80)
        --cut;
    payload += why.first(cut);
    queueFrame(ws::close, payload);
    m_closeSent = true;
    // Set after the write, yet in time even if that write ended the socket, because onEnded is
    // delivered later from the loop.
    m_closeCode = code;
    finishAfterWrites();
}

void ServerSocket::abort() {
    m_out.clear();
    endNow();
}

// A data payload of 1200000 bytes becomes three frames: two of 524288 and one of 151424. The first
// carries the opcode and the others are continuations. All are queued before anything is written,
// so no other frame lands between them.
void ServerSocket::queueFrame(int opcode, const QByteArray& payload) {
    if (!alive() || m_shut)
        return;
    // Each header and its part of the payload go out side by side: the payload is shared, never
    // copied.
    const bool control = (opcode & 0x8) != 0;
    qsizetype at = 0;
    // The body runs once even for an empty payload, which still needs its header.
    do {
        const qsizetype end =
            control ? payload.size() : std::min(payload.size(), at + outgoingFrameBytes);
        QByteArray header =
            ws::unmaskedFrameHeader(at == 0 ? opcode : ws::continuation, std::uint64_t(end - at));
        // Clears the final bit, since more of the message follows.
        if (end < payload.size())
            header[0] = char(header[0] & 0x7f);
        m_out.push_back({std::move(header)});
        if (end > at)
            m_out.push_back({payload, at, end});
        at = end;
    } while (at < payload.size());
    flushWrites();
}

void ServerSocket::flushWrites() {
    for (int round = 0; round < roundsPerWake && alive() && !m_out.empty(); ++round) {
        iovec vectors[maxVectors];
        int count = 0;
        for (auto chunk = m_out.begin(); chunk != m_out.end() && count < maxVectors; ++chunk) {
            // Starts at the chunk's own offset, so a partly sent chunk resumes where it stopped.
            // iovec wants a non-const pointer, but sendmsg only reads through it.
            vectors[count].iov_base = const_cast<char*>(chunk->bytes.constData() + chunk->at);
            vectors[count].iov_len = std::size_t(chunk->stop() - chunk->at);
            ++count;
        }
        msghdr message{};
        message.msg_iov = vectors;
        message.msg_iovlen = std::size_t(count);
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the process.
        long sent = ::sendmsg(m_fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (wouldBlock(errno))
                break;
            m_out.clear();
            return endNow();
        }
        // Drops what was sent from the front of the queue. With chunks of 4 and 100 bytes and 60
        // sent, the first is popped and the second continues at 56.
        while (sent > 0) {
            Chunk& front = m_out.front();
            const qsizetype left = front.stop() - front.at;
            if (sent < left) {
                front.at += sent;
                break;
            }
            sent -= left;
            m_out.pop_front();
        }
    }
    if (!alive())
        return;
    // Leftovers, from a full socket buffer or from using up the rounds, bring the loop back here;
    // an empty queue turns the wake-ups off.
    m_writeNotifier->setEnabled(!m_out.empty());
    if (m_out.empty() && m_finishing && !m_shut) {
        // The client sees the end after the last byte and closes its side.
        ::shutdown(m_fd, SHUT_WR);
        m_shut = true;
    }
}

// ---- the end -----------------------------------------------------------------------------------

void ServerSocket::finishAfterWrites() {
    if (!alive() || m_finishing)
        return;
    // Must be set before flushWrites(), which shuts the write side only when it sees this flag and
    // an empty queue.
    m_finishing = true;
    m_frame.reset();
    m_message = QByteArray();
    m_messageOpcode = 0;
    // Bounds the whole ending: a client that neither reads the rest nor closes is dropped when the
    // timer fires.
    m_grace.start(closeGrace);
    flushWrites();
}

void ServerSocket::endNow() {
    if (m_fd < 0)
        return;
    m_grace.stop();
    // This may run inside a notifier's own signal.
    for (auto* notifier : {m_readNotifier.release(), m_writeNotifier.release()}) {
        // Disabled before the descriptor is closed, and deleted later because one of them may be
        // the caller.
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
    ::close(std::exchange(m_fd, -1));
    m_out.clear();
    // Queued so that onEnded never runs inside the call that ended the socket, such as a handler's
    // own abort(). With `this` as context, deleting the socket first cancels the report.
    QMetaObject::invokeMethod(
        this, [this] { reportEnd(); }, Qt::QueuedConnection);
}

void ServerSocket::reportEnd() {
    if (std::exchange(m_reported, true))
        return;
    // Calls a copy, so the handler may replace the socket's handlers while it runs.
    if (auto ended = m_handlers.onEnded)
        ended();
}

} // namespace testing_relay
