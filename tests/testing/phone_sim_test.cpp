// The phone simulator through the loopback relay, against a minimal desktop peer written here
// with libsodium directly: it serves one phone's handshake, hello and a few requests, and is a
// fixture only.
#include "testing/phone/phone_sim.h"
#include "testing/relay/relay_standin.h"
#include "testing/test_main/await.h"

#include "marquell/pairing_code.h"
#include "marquell/secret_key.h"
#include "marquell/velmora_error.h"
#include "marquell/velmora_transport.h"
#include "platform/base64.h"
#include "platform/json.h"
#include "platform/random.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <sodium.h>

#include <map>
#include <memory>

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using testing_phone::PhoneError;
using testing_phone::PhoneOptions;
using testing_phone::PhoneSimulator;
namespace json = platform::json;

// Passing the size keeps zero bytes, which sealed frames and keys may contain.
std::string toStd(const QByteArray& bytes) {
    return std::string(bytes.constData(), bytes.size());
}

// The desktop's side for the phones of one server id: control socket, one socket per announced
// connection, e2ee_hello / e2ee_ready, the hello against one pairing token, and requests of three
// types: "echo" answers its members back, "fail" fails with "agent_not_found", "emit" sends an
// event before its answer.
class TestDesktop {
public:
    // State of one phone's connection. It moves forward in two steps: channel is set once the
    // shared key has been computed, accepted once the hello has brought a valid token. The shared
    // key means nothing before the first step.
    struct Peer {
        QWebSocket socket;
        marquell::SecretKey shared;
        bool channel = false;
        bool binary = false;
        bool accepted = false;
        std::vector<bool> frameForms; // true: binary, for every frame after e2ee_ready
    };

    explicit TestDesktop(testing_relay::RelayStandIn& relay)
        : m_relay(relay) {
        // libsodium has to be initialised before the key pair is drawn, and the key pair has to
        // exist before the control socket can announce a phone.
        platform::ensureSodium();
        std::string publicKey(crypto_box_PUBLICKEYBYTES, '\0');
        crypto_box_keypair(reinterpret_cast<unsigned char*>(publicKey.data()), m_secret.data());
        m_publicKey = publicKey;
        // The handler is connected before the socket opens, so the first control message cannot
        // slip past it.
        QObject::connect(&m_control, &QWebSocket::textMessageReceived, &m_control,
                         [this](const QString& text) { onControl(text); });
        m_control.open(relay.controlUrl(serverId));
    }

    // Puts everything a phone needs into one code: server id, public key, pairing token and relay
    // address. The same token goes into each code, so several phones can pair with one desktop in
    // turn.
    std::string pairingCode(marquell::PairingSettings settings = {}) const {
        marquell::OfferContents offer{serverId.toStdString(), m_publicKey, pairingToken,
                                      m_relay.endpoint(), false};
        return marquell::PairingCode::encode(
            marquell::VelmoraOffer::formatLink("https://service.tarnhollow.com", offer), settings);
    }

    // Sends one session message to every accepted peer, in the form each asked for.
    void broadcast(const json::object& message) {
        for (auto& [id, peer] : m_peers)
            if (peer->accepted)
                send(*peer, message);
    }

    // A frame whose nonce repeats the one before (a replay the phone must refuse).
    void sendReplayedFrame(const json::object& message) {
        // The frame is sealed correctly with the peer's key, so it would open; the repeated nonce
        // is all that is wrong with it. Right after pairing, the last nonce is that of the status
        // message the phone has just received.
        for (auto& [id, peer] : m_peers) {
            const QByteArray frame = seal(*peer, envelope(message), m_lastNonce);
            write(*peer, frame);
        }
    }

    void sendForgedFrame() {
        for (auto& [id, peer] : m_peers) {
            QByteArray frame = seal(*peer, envelope(json::object{{"type", "x"}}));
            // Flipping one bit of the ciphertext breaks its authentication tag. The nonce is
            // fresh, so the phone refuses this frame for the failed opening and not as a replay.
            frame[frame.size() - 1] = static_cast<char>(frame[frame.size() - 1] ^ 1);
            write(*peer, frame);
        }
    }

    // Gives null for no peer and for several. The pointer is valid until the relay reports that
    // connection as disconnected, or announces the same id again.
    Peer* onlyPeer() { return m_peers.size() == 1 ? m_peers.begin()->second.get() : nullptr; }

    const QString serverId = QStringLiteral("desktop-server-1");
    const std::string pairingToken = platform::randomBase64Url(32);
    // Holds the latest token handed out. Another pairing overwrites it, after which a hello with
    // the earlier token is refused.
    std::optional<std::string> issuedToken;
    std::vector<json::object> hellos;
    std::vector<json::object> requests;
    // After the handshake, binary frames go back to the phone unchanged (the link benchmark's
    // transport baseline).
    bool echoFrames = false;

private:
    // Wraps what the desktop sends, and what the phone sends once accepted. The phone's hello
    // comes without this wrapper, which is why onFrame unwraps requests only after acceptance.
    static json::object envelope(const json::object& message) {
        json::object wrapped;
        wrapped["type"] = "session";
        wrapped["message"] = message;
        return wrapped;
    }

    void onControl(const QString& text) {
        const json::object message = platform::parseJsonObject(text.toStdString());
        const auto* type = platform::jsonString(message, "type");
        // A sync carries a list of connection ids and opens a peer for each of them, while
        // connected announces a single one.
        if (*type == "sync") {
            for (const auto& id : message.at("connectionIds").as_array())
                openPeer(QString::fromStdString(std::string(id.as_string())));
        } else if (*type == "connected") {
            openPeer(QString::fromStdString(std::string(message.at("connectionId").as_string())));
        } else if (*type == "disconnected") {
            // Erasing the entry destroys the peer together with its socket, so onlyPeer returns
            // null again once the last phone has left.
            m_peers.erase(
                QString::fromStdString(std::string(message.at("connectionId").as_string())));
        }
    }

    void openPeer(const QString& id) {
        auto& peer = m_peers[id];
        // An id announced again starts over with a new peer: the old socket, key and acceptance
        // are dropped.
        peer = std::make_unique<Peer>();
        Peer* raw = peer.get();
        // The peer's own socket is the context of both connections, so the captured raw pointer is
        // not used after the peer has been destroyed.
        QObject::connect(&raw->socket, &QWebSocket::textMessageReceived, &raw->socket,
                         [this, raw](const QString& text) { onText(*raw, text); });
        QObject::connect(&raw->socket, &QWebSocket::binaryMessageReceived, &raw->socket,
                         [this, raw](const QByteArray& bytes) {
                             // Echoed frames are neither opened nor recorded in frameForms. The
                             // phone can still read them, since crypto_box derives the same shared
                             // key for both directions.
                             if (echoFrames) {
                                 raw->socket.sendBinaryMessage(bytes);
                                 return;
                             }
                             raw->frameForms.push_back(true);
                             onFrame(*raw, bytes);
                         });
        raw->socket.open(m_relay.desktopConnectionUrl(serverId, id));
    }

    void onText(Peer& peer, const QString& text) {
        // The first text on a connection is the plain handshake with the phone's public key. Later
        // texts are sealed frames in base64.
        if (!peer.channel) {
            const json::object hello = platform::parseJsonObject(text.toStdString());
            const std::string key =
                platform::base64Decode(std::string(hello.at("key").as_string()));
            // The length is checked first because libsodium reads a fixed number of bytes from the
            // pointer. A key from which no shared secret can be computed is turned away in the
            // same manner, by closing the socket without an answer.
            if (key.size() != crypto_box_PUBLICKEYBYTES ||
                crypto_box_beforenm(peer.shared.data(),
                                    reinterpret_cast<const unsigned char*>(key.data()),
                                    m_secret.data()) != 0) {
                peer.socket.close();
                return;
            }
            const auto* capabilities = platform::jsonObject(hello, "capabilities");
            // A phone that names no capabilities gets base64 text. This choice governs what the
            // desktop sends; the phone's own frames are accepted in either form.
            peer.binary =
                capabilities && platform::jsonBool(*capabilities, "binaryCiphertext") == true;
            // From here on, incoming text is taken as sealed. The ready message itself goes out as
            // plain text even to a phone that asked for binary.
            peer.channel = true;
            peer.socket.sendTextMessage(QStringLiteral("{\"type\":\"e2ee_ready\"}"));
            return;
        }
        peer.frameForms.push_back(false);
        onFrame(peer, QByteArray::fromStdString(platform::base64Decode(text.toStdString())));
    }

    void onFrame(Peer& peer, const QByteArray& frame) {
        // A frame is the nonce, then the authentication tag, then the ciphertext. With 24 and 16
        // bytes for the first two, a frame of 100 bytes holds 60 bytes of plaintext.
        QByteArray plain(frame.size() - crypto_box_NONCEBYTES - crypto_box_MACBYTES, '\0');
        const auto* in = reinterpret_cast<const unsigned char*>(frame.constData());
        // A non-zero result means the frame was altered or sealed with another key. The connection
        // is closed, since nothing in the frame can be relied on.
        if (crypto_box_open_easy_afternm(
                reinterpret_cast<unsigned char*>(plain.data()), in + crypto_box_NONCEBYTES,
                frame.size() - crypto_box_NONCEBYTES, in, peer.shared.data()) != 0) {
            peer.socket.close();
            return;
        }
        const json::object message = platform::parseJsonObject(toStd(plain));
        // Until the peer is accepted, whatever opens correctly is treated as a hello, so no
        // request can be served before the token has been checked.
        if (!peer.accepted)
            return onHello(peer, message);
        const json::object& request = message.at("message").as_object();
        requests.push_back(request);
        const std::string type(request.at("type").as_string());
        json::object answer;
        answer["requestId"] = request.at("requestId");
        // A failure answers with rpc_error alone. The early return keeps the usual rpc_response
        // from following it.
        if (type == "fail") {
            answer["code"] = "agent_not_found";
            send(peer, message_("rpc_error", answer));
            return;
        }
        // The event leaves first on the same socket, so the phone meets it while still waiting for
        // its answer.
        if (type == "emit")
            send(peer, message_("agent.updated", json::object{{"agentId", "a1"}}));
        // The whole request is nested under echo, type and id included, which lets a test compare
        // what arrived with what it sent.
        answer["echo"] = request;
        send(peer, message_("rpc_response", answer));
    }

    void onHello(Peer& peer, const json::object& hello) {
        hellos.push_back(hello);
        // Just one of the two tokens may be present. A hello with both, or with neither, fails
        // both conditions below and is revoked.
        const auto* pairing = platform::jsonString(hello, "pairingToken");
        const auto* connection = platform::jsonString(hello, "connectionToken");
        json::object info;
        info["status"] = "server_info";
        info["serverId"] = serverId.toStdString();
        info["hostname"] = "test-desktop";
        info["platform"] = "windows";
        info["runtime"] = "vesk-v2";
        info["protocolVersion"] = 1;
        info["deviceAuthorization"] = "credential-v1";
        if (pairing && !connection && *pairing == pairingToken) {
            // A connection token is issued on pairing alone. A phone that returns with its token
            // gets the same status without one and has to keep what it has.
            issuedToken = platform::randomBase64Url(32);
            info["connectionToken"] = *issuedToken;
        } else if (!(connection && !pairing && issuedToken && *connection == *issuedToken)) {
            // The reason is sent before the socket closes; otherwise the phone would see a lost
            // connection and no explanation.
            send(peer, message_("connection.revoked",
                                json::object{{"reason", "device_authorization_required"}}));
            peer.socket.close();
            return;
        }
        peer.accepted = true;
        send(peer, message_("status", info));
    }

    static json::object message_(std::string_view type, json::object payload) {
        json::object message;
        message["type"] = type;
        message["payload"] = std::move(payload);
        return message;
    }

    // Draws a random nonce unless the caller passes one, as the replay does. Either way the nonce
    // is remembered, so the next replay repeats the frame sealed last, whichever peer it was for.
    QByteArray seal(Peer& peer, const json::object& plaintext,
                    std::optional<std::string> nonce = std::nullopt) {
        const std::string text = platform::dumpJson(plaintext);
        const std::string n = nonce.value_or(platform::randomBytes(crypto_box_NONCEBYTES));
        m_lastNonce = n;
        QByteArray frame(
            static_cast<qsizetype>(crypto_box_NONCEBYTES + crypto_box_MACBYTES + text.size()),
            '\0');
        auto* out = reinterpret_cast<unsigned char*>(frame.data());
        std::copy(n.begin(), n.end(), frame.begin());
        crypto_box_easy_afternm(
            out + crypto_box_NONCEBYTES, reinterpret_cast<const unsigned char*>(text.data()),
            text.size(), reinterpret_cast<const unsigned char*>(n.data()), peer.shared.data());
        return frame;
    }

    // Both forms carry the same sealed bytes; the text form merely encodes them in base64.
    void write(Peer& peer, const QByteArray& frame) {
        if (peer.binary)
            peer.socket.sendBinaryMessage(frame);
        else
            peer.socket.sendTextMessage(
                QString::fromStdString(platform::base64Encode(toStd(frame))));
    }

    void send(Peer& peer, const json::object& message) {
        write(peer, seal(peer, envelope(message)));
    }

    testing_relay::RelayStandIn& m_relay;
    marquell::SecretKey m_secret;
    std::string m_publicKey;
    QWebSocket m_control;
    // Peers are held by pointer because the socket handlers keep their addresses, and a QWebSocket
    // cannot be copied or moved.
    std::map<QString, std::unique_ptr<Peer>> m_peers;
    std::string m_lastNonce;
};

// The parameter is the frame form and exists in TEST_P tests alone. The TEST_F tests share the
// fixture but have no parameter, so options takes the form as an argument.
class PhoneSimTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // The relay has to listen before the desktop connects to it, and the desktop's control
        // socket has to be registered before a phone arrives, or nobody would be told of the
        // phone.
        relay.listen();
        desktop = std::make_unique<TestDesktop>(relay);
        ASSERT_TRUE(spinUntil([&] { return relay.hasControl(desktop->serverId); }));
    }

    PhoneOptions options(bool binary) const {
        PhoneOptions chosen;
        // Both switches are set together so that the two directions use the same form.
        chosen.binaryCiphertext = binary;
        chosen.sendBinary = binary;
        chosen.timeout = 5s;
        return chosen;
    }

    // The relay is declared first and thus destroyed last, since the desktop keeps a reference to
    // it.
    testing_relay::RelayStandIn relay;
    std::unique_ptr<TestDesktop> desktop;
};

TEST_P(PhoneSimTest, PairsWithTheCodeAndRunsRequestsInTheChosenFrameForm) {
    const bool binary = GetParam();
    PhoneSimulator phone(testing_phone::decodeOffer(desktop->pairingCode()), options(binary));
    EXPECT_FALSE(phone.offer().useTls);

    const json::object info = await(phone.pair());
    EXPECT_EQ(info.at("serverId"), "desktop-server-1");
    ASSERT_TRUE(desktop->issuedToken);
    // The phone must have stored the very token the desktop issued, for use in later connections.
    EXPECT_EQ(phone.connectionToken(), desktop->issuedToken);
    ASSERT_EQ(desktop->hellos.size(), 1u);
    EXPECT_EQ(desktop->hellos[0].at("pairingToken"), desktop->pairingToken.c_str());
    EXPECT_EQ(desktop->hellos[0].at("clientId"), phone.clientId().c_str());
    EXPECT_EQ(desktop->hellos[0].at("protocolVersion"), 1);
    EXPECT_FALSE(desktop->hellos[0].contains("connectionToken"));

    json::object members;
    members["value"] = 5;
    // Request ids are counted by the phone, starting at r1.
    const json::object answer = await(phone.request("echo", members));
    EXPECT_EQ(answer.at("requestId"), "r1");
    EXPECT_EQ(answer.at("echo").at("value"), 5);
    EXPECT_EQ(answer.at("echo").at("type"), "echo");

    // An rpc_error answer surfaces as an exception carrying the code from its payload.
    try {
        await(phone.request("fail"));
        ADD_FAILURE() << "an rpc_error must fail the request";
    } catch (const PhoneError& error) {
        EXPECT_EQ(error.code(), "agent_not_found");
    }

    // An event that arrives ahead of an answer is kept for nextEvent.
    await(phone.request("emit"));
    const json::object event = await(phone.nextEvent("agent.updated"));
    EXPECT_EQ(event.at("payload").at("agentId"), "a1");

    auto* peer = desktop->onlyPeer();
    ASSERT_NE(peer, nullptr);
    ASSERT_FALSE(peer->frameForms.empty());
    // The recorded forms cover everything the phone sent after the handshake, including its hello.
    // The counters below check the opposite direction.
    for (bool form : peer->frameForms)
        EXPECT_EQ(form, binary);
    EXPECT_GT(binary ? phone.binaryFramesReceived() : phone.textFramesReceived(), 0);
    // The binary run expects zero here although e2ee_ready arrived as text, so the counter leaves
    // out the handshake.
    EXPECT_EQ(binary ? phone.textFramesReceived() : phone.binaryFramesReceived(), 0);
    EXPECT_TRUE(phone.violations().empty());
}

INSTANTIATE_TEST_SUITE_P(Forms, PhoneSimTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Binary" : "Base64Text"; });

TEST_F(PhoneSimTest, TakesItsOwnEchoedRequestAsTheAnswerOnlyWhenAskedTo) {
    struct Case {
        const char* name;
        bool echoFrames;
        bool echoedAnswers;
    };
    for (const Case& c :
         {Case{"echo taken as the answer", true, true}, Case{"echo left as a message", true, false},
          Case{"desktop answers as usual", false, true}}) {
        SCOPED_TRACE(c.name);
        // The desktop is shared by all three cases, so the switch is set anew in each.
        desktop->echoFrames = c.echoFrames;
        PhoneOptions chosen = options(true);
        chosen.echoedAnswers = c.echoedAnswers;
        // Only the case that must time out waits for it.
        chosen.timeout = c.echoedAnswers ? 5s : 300ms;
        PhoneSimulator phone(testing_phone::decodeOffer(desktop->pairingCode()), chosen);
        // With echoing on, the hello would come straight back instead of a status, so pairing
        // could not finish. The phone therefore stops after the handshake, which is enough for
        // sealed frames to flow.
        if (c.echoFrames) {
            await(phone.connect());
            await(phone.handshake());
        } else {
            await(phone.pair());
        }
        json::object members;
        members["preferCached"] = true;
        if (!c.echoedAnswers) {
            try {
                await(phone.request("echo", members));
                ADD_FAILURE() << "an echoed request is no answer unless asked for";
            } catch (const PhoneError& error) {
                EXPECT_EQ(error.code(), "phone_timeout");
            }
            // The request timed out, yet the echo was not lost: it waits as an ordinary message.
            const json::object echoed = await(phone.nextMessage());
            EXPECT_EQ(echoed.at("requestId"), "r1");
        } else {
            const json::object answer = await(phone.request("echo", members));
            EXPECT_EQ(answer.at("requestId"), "r1");
            // The echo is the request itself; the desktop's answer is its rpc_response payload.
            EXPECT_EQ(answer.contains("type"), c.echoFrames);
            EXPECT_EQ(answer.contains("echo"), !c.echoFrames);
            // The request is the answer itself when echoed, and one level deeper when the desktop
            // answered.
            const json::object& request = c.echoFrames ? answer : answer.at("echo").as_object();
            EXPECT_EQ(request.at("type"), "echo");
            EXPECT_EQ(request.at("preferCached"), true);
        }
        EXPECT_TRUE(phone.violations().empty());
        // The phone is closed and the closing awaited before the next case changes how the desktop
        // treats frames.
        phone.close();
        await(phone.closed());
    }
}

TEST_F(PhoneSimTest, ReconnectsWithTheKeptConnectionToken) {
    PhoneSimulator phone(testing_phone::decodeOffer(desktop->pairingCode()), options(true));
    await(phone.pair());
    const auto token = phone.connectionToken();
    ASSERT_TRUE(token);
    phone.close();
    await(phone.closed());

    // The same simulator object pairs again, this time with the token it kept from the first
    // connection.
    const json::object info = await(phone.pair());
    EXPECT_FALSE(info.contains("connectionToken"));
    EXPECT_EQ(phone.connectionToken(), token);
    ASSERT_EQ(desktop->hellos.size(), 2u);
    EXPECT_EQ(desktop->hellos[1].at("connectionToken"), token->c_str());
    EXPECT_FALSE(desktop->hellos[1].contains("pairingToken"));
    // Numbering starts again at r1 on the new connection.
    EXPECT_EQ(await(phone.request("echo")).at("requestId"), "r1");
}

TEST_F(PhoneSimTest, ADeniedHelloReportsTheReason) {
    auto offer = testing_phone::decodeOffer(desktop->pairingCode());
    // A fresh random token has the right shape but does not match the desktop's, so the handshake
    // succeeds and the hello is what fails.
    offer.pairingToken = platform::randomBase64Url(32);
    PhoneSimulator phone(offer, options(true));
    // The steps are run one by one so that the exception can come from the hello alone; pair would
    // hide which step threw.
    await(phone.connect());
    await(phone.handshake());
    try {
        await(phone.hello());
        ADD_FAILURE() << "the hello must be denied";
    } catch (const PhoneError& error) {
        EXPECT_EQ(error.code(), "connection_revoked");
        EXPECT_STREQ(error.what(), "device_authorization_required");
    }
    EXPECT_EQ(phone.revokedReason(), "device_authorization_required");
}

TEST_F(PhoneSimTest, RefusesReplayedAndForgedFramesFromTheDesktop) {
    for (int forged = 0; forged < 2; ++forged) {
        SCOPED_TRACE(forged ? "forged" : "replayed");
        PhoneSimulator phone(testing_phone::decodeOffer(desktop->pairingCode()), options(true));
        await(phone.pair());
        if (forged)
            desktop->sendForgedFrame();
        else
            desktop->sendReplayedFrame(json::object{{"type", "agent.updated"}});
        // A single bad frame must make the phone end the connection, with exactly one violation
        // noted.
        await(phone.closed());
        ASSERT_EQ(phone.violations().size(), 1u);
        EXPECT_EQ(phone.violations()[0], forged ? "box does not open" : "reused nonce");
        // The desktop sends its bad frames to every peer it holds, so the old one has to be gone
        // before the next round pairs.
        spinUntil([&] { return desktop->onlyPeer() == nullptr; });
    }
}

TEST(PhoneOfferTest, DecodesCodesWithTheDesktopsKeyTextAndBareLinks) {
    // The key only has to be 32 bytes long here, as nothing is encrypted with it.
    const std::string key(32, '\x07');
    marquell::OfferContents contents{"srv", key, platform::randomBase64Url(32), "127.0.0.1:4567",
                                     false};
    const std::string link =
        marquell::VelmoraOffer::formatLink("https://service.tarnhollow.com", contents);
    marquell::PairingSettings other;
    // The key text is part of how the code is encoded, so both sides need the same one. Decoding
    // with the default settings at the end of the test must throw.
    other.keyText = "0123456789";
    const std::string code = marquell::PairingCode::encode(link, other);

    const auto offer = testing_phone::decodeOffer(code, other);
    EXPECT_EQ(offer.serverId, "srv");
    EXPECT_EQ(offer.desktopPublicKey, key);
    EXPECT_EQ(offer.pairingToken, contents.pairingToken);
    // The offer was made without TLS, hence the ws scheme.
    EXPECT_EQ(offer.relayBase(), QUrl(QStringLiteral("ws://127.0.0.1:4567")));
    EXPECT_EQ(testing_phone::decodeOffer(link).serverId, "srv");
    EXPECT_THROW(testing_phone::decodeOffer(code), marquell::RelayException);
}

TEST_F(PhoneSimTest, CommandLinePairsAndAnswersJsonLines) {
    QTemporaryDir folder;
    const QString tokenFile = folder.filePath(QStringLiteral("token"));
    auto runCli = [&](const QByteArray& input, QStringList extra) {
        QProcess process;
        extra << QStringLiteral("--token-file") << tokenFile
              << QString::fromStdString(desktop->pairingCode());
        process.start(QStringLiteral(PELVARO_PHONE_SIM_PATH), extra);
        EXPECT_TRUE(process.waitForStarted(5000));
        process.write(input);
        // Closing standard input tells the program that no more requests will come, so that it can
        // exit.
        process.closeWriteChannel();
        // The relay and the desktop live in this thread and need its event loop to serve the child
        // process. A blocking wait would leave the program without answers.
        EXPECT_TRUE(spinUntil([&] { return process.state() == QProcess::NotRunning; }, 15s));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        std::vector<json::object> lines;
        for (const QByteArray& line : process.readAllStandardOutput().split('\n'))
            if (!line.isEmpty())
                lines.push_back(platform::parseJsonObject(toStd(line)));
        return lines;
    };

    // The blank line between the two requests yields no output, so three lines remain: the status
    // and two answers.
    auto lines = runCli("{\"type\":\"echo\",\"value\":5}\n\n{\"type\":\"fail\"}\n", {});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].at("type"), "status");
    EXPECT_TRUE(lines[0].at("payload").as_object().contains("connectionToken"));
    EXPECT_EQ(lines[1].at("type"), "rpc_response");
    // A request without an id is given one by the program, numbered from cli-1.
    EXPECT_EQ(lines[1].at("payload").at("requestId"), "cli-1");
    EXPECT_EQ(lines[2].at("type"), "rpc_error");
    EXPECT_EQ(lines[2].at("payload").at("code"), "agent_not_found");

    // The token file written by the pairing serves the next run, which pairs no more.
    lines =
        runCli("{\"type\":\"emit\",\"requestId\":\"mine\"}\n", {QStringLiteral("--text-frames")});
    // The extra line is the event that emit sends ahead of its answer. The caller's own id comes
    // back unchanged.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_FALSE(lines[0].at("payload").as_object().contains("connectionToken"));
    EXPECT_EQ(lines[1].at("type"), "agent.updated");
    EXPECT_EQ(lines[2].at("payload").at("requestId"), "mine");
    // One hello per run: the second presents the stored token even though the pairing code is
    // still on the command line.
    ASSERT_EQ(desktop->hellos.size(), 2u);
    EXPECT_TRUE(desktop->hellos[1].contains("connectionToken"));
}

} // namespace
