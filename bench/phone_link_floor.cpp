/*
 * Measures the CPU time that answering a project list costs, first as bare computation and then
 * with the answers also sent over a loopback WebSocket. measureFloor seals the phone's requests up
 * front, runs them through answer() in a plain loop, then opens a LoopbackPair and answers the
 * same requests again, with each frame's arrival starting the next answer. Both passes open,
 * parse, serialise and seal alike, so the gap between the two figures is what the frames cost.
 */
#include "bench/phone_link_floor.h"

#include "bench/phone_link_support.h"
#include "platform/async/completion.h"
#include "platform/async/timing.h"
#include "testing/desktop/desktop_harness.h"
#include "tolvane/host/peer_box.h"

#include <QHostAddress>
#include <QWebSocket>
#include <QWebSocketServer>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace phone_link {

namespace json = platform::json;
using namespace std::chrono_literals;

namespace {

// Bounds the wait for the loopback connection and is the fixed part of the deadline for the whole
// framed run.
constexpr auto frameTimeout = 10s;

json::object sessionEnvelope(json::object message) {
    json::object envelope;
    envelope["type"] = "session";
    envelope["message"] = std::move(message);
    return envelope;
}

// The desktop's half of one request: the sealed answer frame for a sealed request frame.
std::string answer(const tolvane::host::PeerBox& box, const std::string& frame,
                   const std::vector<json::object>& projects) {
    const auto plaintext = box.open(frame);
    if (!plaintext)
        throw std::runtime_error("the floor's request does not open");
    // The limit follows the plaintext's own size, so a long request is not turned away for its
    // length.
    const json::object envelope =
        platform::parseJsonObject(*plaintext, {.maxBytes = plaintext->size() + 1});
    const json::object& request = envelope.at("message").as_object();
    // The records are copied and serialised afresh for every answer, so their cost counts in both
    // figures.
    json::array records;
    for (const auto& project : projects)
        records.emplace_back(project);
    json::object payload;
    payload["requestId"] = request.at("requestId");
    payload["projects"] = std::move(records);
    json::object message;
    message["type"] = "rpc_response";
    message["payload"] = std::move(payload);
    return box.seal(platform::dumpJson(sessionEnvelope(std::move(message))));
}

QCoro::Task<void> awaitFuture(platform::Future<void> future) {
    co_await future;
}

// `what` is kept as a bare pointer until the wait ends, so pass a string literal or something that
// lives as long.
QCoro::Task<void> within(platform::Future<void> future, const char* what) {
    auto waiting = awaitFuture(std::move(future));
    auto late = [what] { return std::runtime_error(what); };
    co_await platform::withTimeout(std::move(waiting), frameTimeout, late);
}

// A WebSocket client (as the desktop is one) and the server socket it reaches on loopback. Each
// frame that arrives makes the next one at once, so nothing but the floor's own work runs
// between them.
struct LoopbackPair {
    QWebSocketServer server{QStringLiteral("phone-link-floor"), QWebSocketServer::NonSecureMode};
    QWebSocket client;
    std::unique_ptr<QWebSocket> reader;
    std::function<void(const QByteArray&)> onFrame;

    // Members are destroyed in reverse order, so onFrame goes before the reader does. Cutting the
    // reader's signals first keeps a late frame from calling a destroyed function.
    ~LoopbackPair() {
        if (reader)
            QObject::disconnect(reader.get(), nullptr, nullptr, nullptr);
        QObject::disconnect(&client, nullptr, nullptr, nullptr);
    }
};

QCoro::Task<std::unique_ptr<LoopbackPair>> openPair() {
    auto pair = std::make_unique<LoopbackPair>();
    // Port 0 lets the system pick a free port, which serverPort() gives for the client's address
    // below.
    if (!pair->server.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("the floor's loopback server cannot listen");
    platform::Completion<void> accepted;
    // The handlers outlive this coroutine, so they hold the heap address, which stays the same
    // when `pair` is moved out to the caller.
    LoopbackPair* raw = pair.get();
    QObject::connect(&raw->server, &QWebSocketServer::newConnection, &raw->server,
                     [raw, accepted]() mutable {
                         // Qt makes the pending socket a child of the server. `reader` is declared
                         // after `server` and so is destroyed first, which takes the socket off
                         // the server's list of children before the server deletes them.
                         raw->reader.reset(raw->server.nextPendingConnection());
                         QObject::connect(raw->reader.get(), &QWebSocket::binaryMessageReceived,
                                          raw->reader.get(), [raw](const QByteArray& bytes) {
                                              if (raw->onFrame)
                                                  raw->onFrame(bytes);
                                          });
                         accepted.complete();
                     });
    raw->client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(raw->server.serverPort())));
    co_await within(accepted.future(), "the floor's loopback socket did not connect");
    co_return pair;
}

} // namespace

json::object projectListRequest(const std::string& requestId) {
    json::object message;
    message["type"] = "project.list.request";
    message["requestId"] = requestId;
    message["preferCached"] = true;
    return message;
}

// `requests` must be at least 1, since the first frame gives the sizes and both figures are
// divided by the count.
QCoro::Task<FloorFigures> measureFloor(std::vector<json::object> projects, int requests) {
    const auto desktop = testing_desktop::DesktopIdentity::generate();
    const auto phone = testing_desktop::DesktopIdentity::generate();
    // Each box joins one side's secret key with the other side's public key; that crossing is what
    // lets the desktop's box open frames the phone's box sealed.
    const auto desktopBox = tolvane::host::PeerBox::make(desktop.secretKey, phone.publicKey);
    const auto phoneBox = tolvane::host::PeerBox::make(phone.secretKey, desktop.publicKey);
    if (!desktopBox || !phoneBox)
        throw std::runtime_error("the floor's boxes cannot be made");

    // The phone's sealing is not the desktop's work: its frames are made beforehand.
    std::vector<std::string> frames;
    frames.reserve(std::size_t(requests));
    for (int i = 0; i < requests; ++i)
        frames.push_back(phoneBox->seal(
            platform::dumpJson(sessionEnvelope(projectListRequest("r" + std::to_string(i + 1))))));

    FloorFigures figures;
    figures.requestBytes = frames.front().size();
    // This extra answer comes before the clock is read, so it adds nothing to computeMicros.
    figures.answerBytes = answer(*desktopBox, frames.front(), projects).size();

    const CpuTime computeStart = processCpuTime();
    std::size_t sealedBytes = 0;
    for (const auto& frame : frames)
        sealedBytes += answer(*desktopBox, frame, projects).size();
    // The first request has the shortest id, "r1", so no later answer should be smaller than
    // answerBytes; "r10" makes its answer longer. The sum is therefore checked as a lower bound,
    // not for equality.
    if (sealedBytes < frames.size() * figures.answerBytes)
        throw std::runtime_error("the floor's answers lost bytes");
    figures.computeMicros = (processCpuTime() - computeStart).total() / requests;

    // Connecting happens between the two measurements and counts in neither.
    auto pair = co_await openPair();
    platform::Completion<void> finished;
    std::size_t next = 0;
    std::size_t sent = 0;
    // `next` moves on before the frame is sent, so on arrival it equals the number of frames sent.
    // With 3 requests, the third arrival finds next == 3 and finishes the run.
    auto sendNext = [&] {
        const std::string sealed = answer(*desktopBox, frames[next++], projects);
        sent = sealed.size();
        pair->client.sendBinaryMessage(QByteArray(sealed.data(), qsizetype(sealed.size())));
    };
    pair->onFrame = [&](const QByteArray& bytes) {
        // Only the length is compared, against the frame just sent, because answer lengths vary
        // with the request id.
        if (std::size_t(bytes.size()) != sent)
            finished.fail(std::runtime_error("the floor's frame arrived changed"));
        else if (next == frames.size())
            finished.complete();
        else
            sendNext();
    };
    const CpuTime start = processCpuTime();
    sendNext();
    // One deadline for the whole run: a timer per frame would be work the desktop does not do.
    const auto limit =
        std::chrono::milliseconds(frameTimeout) + std::chrono::milliseconds(requests);
    auto waiting = awaitFuture(finished.future());
    auto late = [] { return std::runtime_error("the floor's frames did not arrive in time"); };
    // The limit is 10 s plus 1 ms per request, so 2000 requests get 12 s.
    co_await platform::withTimeout(std::move(waiting), limit, late);
    figures.totalMicros = (processCpuTime() - start).total() / requests;
    // The handler refers to locals of this coroutine, which are destroyed before `pair` is.
    pair->onFrame = nullptr;
    co_return figures;
}

} // namespace phone_link
