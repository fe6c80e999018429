#include "tolvane/host/relay_socket.h"

#include "marquell/service_endpoints.h"
#include "platform/async/completion.h"
#include "platform/async/event_loop.h"
#include "platform/tls_configuration.h"
#include "platform/websocket_frames.h"

#include <QLoggingCategory>
#include <QSslSocket>
#include <QStringDecoder>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace tolvane::host {

Q_LOGGING_CATEGORY(relaySocketLog, "pelvaro.host.relay_socket")

namespace {

enum class ConnectOutcome { connected, failed, timedOut };

using namespace platform::websocket;
constexpr int closing = platform::websocket::close;

// An upgrade answer is a status line and a few headers; anything longer is not a relay.
constexpr qsizetype maxUpgradeAnswer = 16'384;
// What the socket may take from the network while reading is paused.
constexpr qint64 pausedReadBuffer = 65'536;

// Everything runs on the loop's thread.
std::size_t lingeringSockets = 0;

} // namespace

RelaySocket::RelaySocket(PrivateTag, Options options, bool secure)
    : m_options(std::move(options))
    , m_socket(secure ? new QSslSocket : new QTcpSocket)
    , m_secure(secure)
    , m_pingTimer(new QTimer) {
    if (secure) {
        auto* tls = static_cast<QSslSocket*>(m_socket);
        if (m_options.sslConfiguration)
            tls->setSslConfiguration(*m_options.sslConfiguration);
        QObject::connect(tls, &QSslSocket::encrypted, tls, [this] { transportUp(); });
    } else {
        QObject::connect(m_socket, &QTcpSocket::connected, m_socket, [this] { transportUp(); });
    }
    // Frames are captured from the first moment: the relay may speak right after the upgrade,
    // before the owner has attached its handlers.
    QObject::connect(m_socket, &QTcpSocket::readyRead, m_socket, [this] {
        if (m_stage == Stage::upgrading)
            readUpgrade();
        else if (m_stage == Stage::open)
            readFrames();
        else
            m_socket->readAll();
    });
    QObject::connect(m_socket, &QTcpSocket::disconnected, m_socket, [this] { transportEnded(); });
    const auto written = [this] {
        if (m_onWritten)
            m_onWritten();
    };
    if (secure)
        QObject::connect(static_cast<QSslSocket*>(m_socket), &QSslSocket::encryptedBytesWritten,
                         m_socket, written);
    else
        QObject::connect(m_socket, &QTcpSocket::bytesWritten, m_socket, written);
    QObject::connect(m_socket, &QTcpSocket::errorOccurred, m_socket, [this] {
        if (m_socket->state() == QAbstractSocket::UnconnectedState)
            transportEnded();
    });
    QObject::connect(m_pingTimer, &QTimer::timeout, m_pingTimer, [this] { pingDue(); });
}

RelaySocket::~RelaySocket() {
    *m_alive = false;
    m_pingTimer->stop();
    m_pingTimer->deleteLater();
    QObject::disconnect(m_socket, nullptr, nullptr, nullptr);
    m_socket->abort();
    m_socket->deleteLater();
}

QCoro::Task<std::shared_ptr<RelaySocket>>
RelaySocket::connect(QUrl url, Options options, std::optional<platform::Future<void>> abandon) {
    const QString scheme = url.scheme();
    if (scheme == u"ws") {
        // Plain WebSocket carries the handshake in the clear: only the loopback acceptance relay.
        if (!marquell::isLoopbackAddress(url.host()))
            throw RelaySocketError("relay_plain_refused");
    } else if (scheme != u"wss") {
        throw RelaySocketError("relay_connect_failed");
    } else {
        // A TLS socket made first would read the system's roots on the loop.
        auto loading = platform::defaultTlsConfiguration();
        co_await std::move(loading);
    }

    auto socket = std::make_shared<RelaySocket>(PrivateTag{}, std::move(options), scheme == u"wss");
    platform::Completion<ConnectOutcome> outcome;
    socket->m_onUpgrade = [outcome](bool upgraded) mutable {
        outcome.complete(upgraded ? ConnectOutcome::connected : ConnectOutcome::failed);
    };
    platform::OneShotTimer timer(socket->m_options.connectTimeout, [outcome]() mutable {
        outcome.complete(ConnectOutcome::timedOut);
    });
    if (abandon)
        abandon->whenDone([outcome]() mutable { outcome.complete(ConnectOutcome::failed); });
    socket->open(url);

    auto waiting = outcome.future();
    const ConnectOutcome result = co_await waiting;
    timer.cancel();
    socket->m_onUpgrade = nullptr;

    if (result == ConnectOutcome::timedOut)
        throw RelaySocketError("relay_connect_timeout");
    // Upgraded, then lost before this resumed, is a failed connect as well.
    if (result == ConnectOutcome::failed || socket->m_ended || socket->m_closing)
        throw RelaySocketError("relay_connect_failed");
    co_return socket;
}

void RelaySocket::open(const QUrl& url) {
    m_requestTarget = url.path(QUrl::FullyEncoded);
    if (m_requestTarget.isEmpty())
        m_requestTarget = QStringLiteral("/");
    if (url.hasQuery())
        m_requestTarget += u'?' + url.query(QUrl::FullyEncoded);
    const QString host = url.host(QUrl::FullyEncoded);
    m_hostHeader = host.contains(u':') ? u'[' + host + u']' : host;
    if (url.port() != -1)
        m_hostHeader += u':' + QString::number(url.port());
    const int port = url.port(m_secure ? 443 : 80);
    if (m_secure)
        static_cast<QSslSocket*>(m_socket)->connectToHostEncrypted(url.host(), quint16(port));
    else
        m_socket->connectToHost(url.host(), quint16(port));
}

void RelaySocket::transportUp() {
    if (m_stage != Stage::connecting)
        return;
    m_stage = Stage::upgrading;
    ClientKey key = makeClientKey();
    m_acceptKey = std::move(key.expectedAccept);
    m_socket->write(upgradeRequest(m_requestTarget.toLatin1(), m_hostHeader.toLatin1(), key.key));
}

void RelaySocket::readUpgrade() {
    m_incoming.append(m_socket->readAll());
    const qsizetype end = m_incoming.indexOf("\r\n\r\n");
    if (end < 0 && m_incoming.size() <= maxUpgradeAnswer)
        return;
    const bool upgraded =
        end >= 0 && end <= maxUpgradeAnswer && upgradeAccepted(m_incoming.left(end), m_acceptKey);
    if (!upgraded) {
        qCInfo(relaySocketLog) << "the relay refused the WebSocket upgrade";
        m_stage = Stage::ended;
        m_ended = true;
        m_incoming.clear();
        m_socket->abort();
        if (auto report = std::move(m_onUpgrade))
            report(false);
        return;
    }
    m_incoming.remove(0, end + 4);
    m_stage = Stage::open;
    // Frames sent right behind the upgrade answer are kept for the owner.
    const std::weak_ptr<bool> alive = m_alive;
    readFrames();
    auto living = alive.lock();
    if (!living || !*living)
        return;
    if (auto report = std::move(m_onUpgrade))
        report(true);
}

void RelaySocket::transportEnded() {
    // Only an end that frames still wait before is held for paused reading: a closing connection
    // hands on nothing more, so it ends now.
    if (m_readingPaused && m_stage == Stage::open && !m_closing) {
        m_endAfterReading = true;
        return;
    }
    if (m_stage == Stage::connecting || m_stage == Stage::upgrading) {
        m_stage = Stage::ended;
        m_ended = true;
        if (auto report = std::move(m_onUpgrade))
            report(false);
        return;
    }
    m_stage = Stage::ended;
    ended();
}

// ---- incoming frames --------------------------------------------------------------------------

void RelaySocket::readFrames() {
    if (m_discarding || m_ended) {
        m_socket->readAll();
        return;
    }
    if (m_readingPaused)
        return;
    const std::weak_ptr<bool> alive = m_alive;
    // What is held already (frames sent right behind the upgrade answer) first, then the socket's.
    for (;;) {
        while (takeFrame()) {
            auto living = alive.lock();
            if (!living || !*living)
                return;
            if (m_discarding || m_ended || m_readingPaused)
                break;
        }
        if (m_discarding || m_ended || m_readingPaused)
            break;
        if (m_incomingAt > 0) {
            m_incoming.remove(0, m_incomingAt);
            m_incomingAt = 0;
        }
        const qint64 available = m_socket->bytesAvailable();
        if (available <= 0 || !readIncoming(available))
            break;
    }
    if (m_incomingAt > 0 && !m_discarding) {
        m_incoming.remove(0, m_incomingAt);
        m_incomingAt = 0;
    }
    // Room grown for one large frame is given back once it has been delivered.
    if (m_discarding || m_incoming.isEmpty()) {
        m_incoming = QByteArray();
        m_incomingAt = 0;
    } else if (m_incoming.capacity() >
               4 * std::max(m_incoming.size(), frontFrameBytes()) + 65'536) {
        m_incoming.squeeze();
    }
}

qsizetype RelaySocket::frontFrameBytes() const {
    const std::optional<FrameHeader> header =
        readFrameHeader(QByteArrayView(m_incoming).sliced(m_incomingAt));
    if (!header || header->length > m_options.maxIncomingMessage)
        return 0;
    return header->size + qsizetype(header->length);
}

// The frame at the front gets exactly its missing bytes, in room made for all of it, so that a
// large frame fills the buffer alone and goes on without a copy (see takeFrame); what follows
// it is read next.
bool RelaySocket::readIncoming(qint64 available) {
    constexpr qint64 longestHeader = 14;
    const qsizetype frame = frontFrameBytes();
    const qsizetype held = m_incoming.size() - m_incomingAt;
    qint64 wanted = available;
    if (frame == 0 && held < longestHeader)
        wanted = std::min(available, longestHeader - held);
    else if (frame > held)
        wanted = std::min(available, qint64(frame - held));
    if (frame > held && m_incomingAt == 0)
        m_incoming.reserve(frame);
    const qsizetype before = m_incoming.size();
    m_incoming.resize(before + qsizetype(wanted));
    const qint64 got = m_socket->read(m_incoming.data() + before, wanted);
    m_incoming.resize(before + qsizetype(std::max<qint64>(got, 0)));
    return got > 0;
}

bool RelaySocket::takeFrame() {
    const qsizetype available = m_incoming.size() - m_incomingAt;
    if (available < 2)
        return false;
    const std::optional<FrameHeader> header =
        readFrameHeader(QByteArrayView(m_incoming).sliced(m_incomingAt));
    if (!header)
        return false;
    const bool final = header->final;
    const int opcode = header->opcode;
    if (header->reservedBits) {
        fault("reserved bits set");
        return false;
    }
    if (header->masked) {
        fault("a masked frame");
        return false;
    }
    const std::uint64_t length = header->length;
    const qsizetype headerBytes = header->size;

    const bool control = (opcode & 0x8) != 0;
    if (control) {
        if (!final || length > 125 || (opcode != closing && opcode != ping && opcode != pong)) {
            fault("a malformed control frame");
            return false;
        }
    } else {
        if (opcode != continuation && opcode != text && opcode != binary) {
            fault("an unknown opcode");
            return false;
        }
        // A continuation needs a message in progress; a new message needs none.
        if ((opcode == continuation) == (m_messageOpcode == 0)) {
            fault("a fragment out of order");
            return false;
        }
        // Judged on the header alone: an oversize frame is refused before its payload arrives.
        const std::uint64_t cap = m_options.maxIncomingMessage;
        if (length > cap || std::uint64_t(m_message.size()) > cap - length) {
            fault("a frame over the size cap");
            return false;
        }
    }
    if (std::uint64_t(available - headerBytes) < length)
        return false;
    QByteArray payload;
    if (m_incomingAt == 0 && headerBytes + qsizetype(length) == m_incoming.size()) {
        // The frame is all that was read: its bytes go on where they lie, the header dropped
        // from the front without moving them.
        payload = std::exchange(m_incoming, QByteArray());
        payload.remove(0, headerBytes);
    } else {
        payload = m_incoming.mid(m_incomingAt + headerBytes, qsizetype(length));
        m_incomingAt += headerBytes + qsizetype(length);
    }
    if (control)
        controlFrame(opcode, payload);
    else
        dataFrame(opcode, final, std::move(payload));
    return true;
}

void RelaySocket::controlFrame(int opcode, const QByteArray& payload) {
    if (opcode == ping) {
        if (!m_closeSent)
            writeFrame(pong, payload);
    } else if (opcode == pong) {
        m_awaitingPong = false;
    } else {
        std::optional<int> code;
        if (payload.size() >= 2)
            code = (static_cast<unsigned char>(payload[0]) << 8) |
                   static_cast<unsigned char>(payload[1]);
        // The relay's close: answer it (once) and end the TCP connection.
        if (!m_closeSent)
            writeClose(code);
        m_closing = true;
        m_discarding = true;
        m_pingTimer->stop();
        m_socket->disconnectFromHost();
    }
}

void RelaySocket::dataFrame(int opcode, bool final, QByteArray payload) {
    if (opcode != continuation)
        m_messageOpcode = opcode;
    if (m_message.isEmpty())
        m_message = std::move(payload);
    else
        m_message.append(payload);
    if (!final)
        return;
    const int kind = m_messageOpcode;
    m_messageOpcode = 0;
    QByteArray whole = std::move(m_message);
    m_message = QByteArray();
    if (m_closing)
        return;
    if (kind == binary) {
        received(Frame{true, {}, std::move(whole)});
        return;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless |
                                                     QStringConverter::Flag::ConvertInitialBom);
    QString decoded = decoder.decode(whole);
    if (decoder.hasError()) {
        fault("a text frame that is not UTF-8");
        return;
    }
    received(Frame{false, std::move(decoded), {}});
}

void RelaySocket::fault(const char* what) {
    qCInfo(relaySocketLog) << "ending the relay connection:" << what;
    // Nothing more of this connection is read: what is on its way stays in the network.
    m_discarding = true;
    m_message = QByteArray();
    if (!m_closeSent && m_socket->state() == QAbstractSocket::ConnectedState)
        writeClose(m_options.faultCloseCode);
    m_closing = true;
    m_pingTimer->stop();
    // With nothing left to write the end is reported at once, and its handler may drop this.
    const auto alive = m_alive;
    m_socket->disconnectFromHost();
    if (!*alive || m_ended || m_socket->state() == QAbstractSocket::UnconnectedState)
        return;
    armCloseGrace();
}

// ---- outgoing frames --------------------------------------------------------------------------

bool RelaySocket::writeFrame(int opcode, QByteArray payload) {
    // The socket's buffer shares the frame rather than copying it.
    const QByteArray frame = maskedFrame(opcode, std::move(payload));
    const bool data = (opcode & 0x8) == 0;
    if (data && unsentBytes() + std::uint64_t(frame.size()) > m_options.maxUnsentBytes) {
        // The far end does not read: drop the connection and what is queued for it. The end is
        // reported from the loop, never inside the caller's write.
        qCInfo(relaySocketLog) << "the relay connection stopped taking data; dropping it";
        m_closing = true;
        m_pingTimer->stop();
        platform::post([alive = std::weak_ptr<bool>(m_alive), socket = m_socket] {
            auto living = alive.lock();
            if (living && *living)
                socket->abort();
        });
        return false;
    }
    m_socket->write(frame);
    return true;
}

void RelaySocket::writeClose(std::optional<int> code) {
    QByteArray payload;
    if (code) {
        payload.append(char((*code >> 8) & 0xff));
        payload.append(char(*code & 0xff));
    }
    m_closeSent = true;
    writeFrame(closing, payload);
}

// ---- delivery to the owner --------------------------------------------------------------------

void RelaySocket::listen(TextHandler onText, BinaryHandler onBinary, EndHandler onEnd) {
    m_onText = std::move(onText);
    m_onBinary = std::move(onBinary);
    m_onEnd = std::move(onEnd);
    if (m_socket->state() != QAbstractSocket::ConnectedState && !m_ended)
        ended();
    m_listening = true;
    if (m_buffered.empty() && !m_endPending)
        return;
    m_flushPending = true;
    platform::post([alive = std::weak_ptr<bool>(m_alive), this] {
        auto living = alive.lock();
        if (living && *living)
            flush();
    });
}

void RelaySocket::received(Frame frame) {
    if (m_ended)
        return;
    if (!m_listening || m_flushPending) {
        m_buffered.push_back(std::move(frame));
        return;
    }
    deliver(frame);
}

void RelaySocket::deliver(Frame& frame) {
    if (frame.binary) {
        if (m_onBinary)
            m_onBinary(frame.bytes);
    } else if (m_onText) {
        m_onText(frame.text);
    }
}

void RelaySocket::flush() {
    // A handler may drop the last reference to this socket: check after every delivery.
    const std::weak_ptr<bool> alive = m_alive;
    while (!m_buffered.empty()) {
        Frame frame = std::move(m_buffered.front());
        m_buffered.erase(m_buffered.begin());
        deliver(frame);
        auto living = alive.lock();
        if (!living || !*living)
            return;
    }
    m_flushPending = false;
    if (m_endPending) {
        m_endPending = false;
        auto handler = std::move(m_onEnd);
        m_onEnd = nullptr;
        if (handler)
            handler();
    }
}

void RelaySocket::ended() {
    if (m_ended)
        return;
    m_ended = true;
    m_pingTimer->stop();
    m_closeTimer.reset();
    if (!m_listening || m_flushPending) {
        m_endPending = true;
        return;
    }
    // The handler may hold the last reference to this socket: nothing is touched after it.
    auto handler = std::move(m_onEnd);
    m_onEnd = nullptr;
    if (handler)
        handler();
}

void RelaySocket::onWritten(WrittenHandler handler) {
    m_onWritten = std::move(handler);
}

void RelaySocket::pauseReading() {
    if (m_readingPaused || m_closing || m_ended)
        return;
    m_readingPaused = true;
    m_socket->setReadBufferSize(pausedReadBuffer);
}

void RelaySocket::resumeReading() {
    if (!m_readingPaused)
        return;
    m_readingPaused = false;
    m_socket->setReadBufferSize(0);
    // What the socket holds already brings no new signal: it is read from the loop, and the end
    // that came meanwhile is reported after it.
    platform::post([alive = std::weak_ptr<bool>(m_alive), this] {
        auto living = alive.lock();
        if (!living || !*living || m_readingPaused)
            return;
        readFrames();
        living = alive.lock();
        if (living && *living && std::exchange(m_endAfterReading, false))
            transportEnded();
    });
}

void RelaySocket::setPingInterval(std::chrono::milliseconds interval) {
    m_awaitingPong = false;
    if (interval.count() <= 0) {
        m_pingTimer->stop();
        return;
    }
    m_pingTimer->start(interval);
}

void RelaySocket::pingDue() {
    if (m_ended)
        return;
    if (m_awaitingPong && m_readingPaused)
        return;
    if (m_awaitingPong) {
        qCInfo(relaySocketLog) << "relay missed a pong; dropping the connection";
        m_socket->abort();
        return;
    }
    m_awaitingPong = true;
    writeFrame(ping, {});
}

bool RelaySocket::sendText(const QString& text) {
    if (!isOpen())
        return false;
    return writeFrame(Opcode::text, text.toUtf8());
}

bool RelaySocket::sendAsciiText(QByteArray text) {
    if (!isOpen())
        return false;
    return writeFrame(Opcode::text, std::move(text));
}

bool RelaySocket::sendBinary(QByteArray bytes) {
    if (!isOpen())
        return false;
    return writeFrame(binary, std::move(bytes));
}

void RelaySocket::close(std::optional<int> code) {
    if (m_ended)
        return;
    if (m_closing) {
        // Closing already (the relay's close, a fault, a far end that stopped reading): a
        // transport that is gone meanwhile is the end, whatever the reading state.
        if (m_socket->state() == QAbstractSocket::UnconnectedState)
            finish();
        return;
    }
    m_closing = true;
    m_pingTimer->stop();
    // The relay's answer to the close must be read.
    resumeReading();
    if (m_stage != Stage::open || m_socket->state() != QAbstractSocket::ConnectedState) {
        // Nothing to hand shake with: the end may be reported at once, and its handler may drop
        // this socket.
        const auto alive = m_alive;
        m_socket->abort();
        if (*alive && !m_ended)
            ended();
        return;
    }
    writeClose(code);
    armCloseGrace();
}

void RelaySocket::armCloseGrace() {
    m_closeTimer =
        std::make_unique<platform::OneShotTimer>(m_options.closeGrace, [this] { finish(); });
}

void RelaySocket::finish() {
    // The abort may report the end itself, and its handler may drop this socket. A transport
    // that is unconnected already reports nothing: the end is reported here then.
    const auto alive = m_alive;
    m_socket->abort();
    if (*alive && !m_ended) {
        m_stage = Stage::ended;
        ended();
    }
}

platform::Future<void> RelaySocket::release(std::shared_ptr<RelaySocket> socket,
                                            std::optional<int> code) {
    if (!socket)
        return platform::completedFuture();
    RelaySocket* raw = socket.get();
    raw->m_onText = nullptr;
    raw->m_onBinary = nullptr;
    raw->m_onWritten = nullptr;
    raw->m_buffered.clear();
    if (raw->m_ended) {
        // Already over: the owner's reference is the only one left to drop.
        return platform::completedFuture();
    }
    // Released twice (a lost control connection is dropped by more than one path): the first
    // release already holds the socket, and its end handler must stay, or nobody would ever
    // hear that end.
    if (raw->m_released)
        return raw->m_released->future();
    raw->m_listening = true;
    raw->m_flushPending = false;
    raw->m_endPending = false;
    // The end handler holds the socket until the closing handshake is over.
    ++lingeringSockets;
    platform::Completion<void> over;
    raw->m_released = over;
    raw->m_onEnd = [keep = std::move(socket), over]() mutable {
        --lingeringSockets;
        over.complete();
    };
    // The close may end the connection at once, and with it this socket.
    const std::weak_ptr<bool> alive = raw->m_alive;
    raw->close(code);
    auto living = alive.lock();
    // A socket that was already closing (the relay's close, a fault) may have no deadline of its
    // own yet: without one, a far end that never lets go would keep it, and its keeper, forever.
    if (living && *living && !raw->m_ended && !raw->m_closeTimer)
        raw->armCloseGrace();
    return over.future();
}

std::size_t RelaySocket::lingering() noexcept {
    return lingeringSockets;
}

bool RelaySocket::isOpen() const {
    return !m_ended && !m_closing && m_stage == Stage::open &&
           m_socket->state() == QAbstractSocket::ConnectedState;
}

std::uint64_t RelaySocket::unsentBytes() const {
    std::uint64_t bytes = std::uint64_t(m_socket->bytesToWrite());
    if (m_secure)
        bytes += std::uint64_t(static_cast<QSslSocket*>(m_socket)->encryptedBytesToWrite());
    return bytes;
}

} // namespace tolvane::host
