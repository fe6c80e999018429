// The readers of what a phone sends, at the edges of their limits.
#include "platform/base64.h"
#include "platform/json.h"
#include "tolvane/host/desktop_host_peer.h"
#include "tolvane/host/peer_wire.h"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

#include <string>

using namespace tolvane::host;
namespace json = platform::json;

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// The key decodes to a chosen number of identical bytes, so a test can vary the decoded size
// alone: 31, 32 or 33.
std::string keyText(std::size_t bytes) {
    return platform::base64Encode(std::string(bytes, '\x09'), true);
}

// An e2ee_hello padded with spaces to exactly `length` characters.
QString handshakeOfLength(std::size_t length) {
    std::string text = R"({"type":"e2ee_hello","key":")" + keyText(32) + R"("})";
    // The padding goes just after the opening brace, where JSON allows whitespace, so the text
    // grows while the parsed value stays the same. `length` must be no smaller than the unpadded
    // text: the subtraction is unsigned and would wrap to a huge count.
    text.insert(1, length - text.size(), ' ');
    return qs(text);
}

// `message` is spliced in unquoted, so it must itself be JSON text, normally an object.
json::object envelope(const std::string& message) {
    return platform::parseJsonObject(R"({"type":"session","message":)" + message + "}");
}

} // namespace

TEST(PeerWire, HandshakesUpTo2048CharactersWith32ByteKeys) {
    // Both handshakes carry the same valid key and differ only by one space, so the refusal at
    // 2049 can come only from the length.
    EXPECT_TRUE(readHandshake(handshakeOfLength(2048)));
    EXPECT_FALSE(readHandshake(handshakeOfLength(2049)));
    // One byte either side of the required size. The texts are far below 2048 characters, so the
    // decoded key size is what decides.
    for (std::size_t bytes : {31u, 33u}) {
        const std::string text = R"({"type":"e2ee_hello","key":")" + keyText(bytes) + R"("})";
        EXPECT_FALSE(readHandshake(qs(text))) << bytes;
    }
    const auto binary = readHandshake(qs(R"({"type":"e2ee_hello","key":")" + keyText(32) +
                                         R"(","capabilities":{"binaryCiphertext":true}})"));
    ASSERT_TRUE(binary);
    EXPECT_TRUE(binary->binaryCiphertext);
    // The key comes back as the 32 decoded bytes, not as the base64 text that was sent.
    EXPECT_EQ(binary->key, std::string(32, '\x09'));
    // Only exactly true asks for binary frames.
    const auto truthy = readHandshake(qs(R"({"type":"e2ee_hello","key":")" + keyText(32) +
                                         R"(","capabilities":{"binaryCiphertext":1}})"));
    // A capability of the wrong type does not spoil the handshake: it is read as if binary frames
    // had not been asked for.
    ASSERT_TRUE(truthy);
    EXPECT_FALSE(truthy->binaryCiphertext);
    // Valid JSON that is not an object is refused too.
    EXPECT_FALSE(readHandshake(QStringLiteral("[]")));
    EXPECT_FALSE(readHandshake(qs(R"({"type":"hello","key":")" + keyText(32) + R"("})")));
}

TEST(PeerWire, CipherFramesHoldANonceAndATagAtLeast) {
    // 40 bytes are the 24-byte nonce plus the 16-byte tag, that is, a frame around an empty
    // plaintext.
    const QByteArray shortest(40, 'x');
    // The first argument picks the source: true takes the raw bytes, false decodes the text as
    // base64. The other source is left empty here.
    EXPECT_TRUE(readCipherFrame(true, {}, shortest));
    EXPECT_FALSE(readCipherFrame(true, {}, QByteArray(39, 'x')));
    EXPECT_EQ(readCipherFrame(false, qs(platform::base64Encode(std::string(40, 'y'), true)), {}),
              std::string(40, 'y'));
    // The minimum applies to the decoded bytes. These 39 bytes become 52 base64 characters, so a
    // check on the text length would wrongly let them through.
    EXPECT_FALSE(
        readCipherFrame(false, qs(platform::base64Encode(std::string(39, 'y'), true)), {}));
    EXPECT_FALSE(readCipherFrame(false, QStringLiteral("not base64 at all!"), {}));
    EXPECT_FALSE(
        readCipherFrame(true, {}, QByteArray(qsizetype(peer_limits::maxCipherBytes + 1), 'x')));
}

TEST(PeerWire, HellosNeedTheirShapeAndTokensThatAreText) {
    struct Case {
        std::string hello;
        bool read;
        bool tokenNotText;
    };
    const std::string id256(256, 'c');
    // The rows go from id length (256 read, 257 and 0 refused) through a wrong or absent version
    // and type to the tokens. A token that is not text leaves the hello readable and only sets the
    // flag, and one bad token is enough even beside a good one. A null `clientPlatform` does not
    // set it.
    const Case cases[] = {
        {R"({"type":"hello","clientId":"p","protocolVersion":1})", true, false},
        {R"({"type":"hello","clientId":")" + id256 + R"(","protocolVersion":1})", true, false},
        {R"({"type":"hello","clientId":")" + id256 + R"(c","protocolVersion":1})", false, false},
        {R"({"type":"hello","clientId":"","protocolVersion":1})", false, false},
        {R"({"type":"hello","clientId":"p","protocolVersion":2})", false, false},
        {R"({"type":"hello","clientId":"p"})", false, false},
        {R"({"type":"hi","clientId":"p","protocolVersion":1})", false, false},
        {R"({"type":"hello","clientId":"p","protocolVersion":1,"pairingToken":7})", true, true},
        {R"({"type":"hello","clientId":"p","protocolVersion":1,"connectionToken":{}})", true, true},
        // Null is a token that is there but not text, not an absent one.
        {R"({"type":"hello","clientId":"p","protocolVersion":1,"connectionToken":null})", true,
         true},
        {R"({"type":"hello","clientId":"p","protocolVersion":1,)"
         R"("pairingToken":"t","connectionToken":null})",
         true, true},
        {R"({"type":"hello","clientId":"p","protocolVersion":1,)"
         R"("pairingToken":null,"connectionToken":"t"})",
         true, true},
        {R"({"type":"hello","clientId":"p","protocolVersion":1,"clientPlatform":null})", true,
         false},
    };
    for (const auto& entry : cases) {
        const auto hello = readHello(platform::parseJsonObject(entry.hello));
        ASSERT_EQ(hello.has_value(), entry.read) << entry.hello;
        // Refused hellos have no flag to compare, so `tokenNotText` in their rows is never looked
        // at.
        if (hello) {
            EXPECT_EQ(hello->tokenNotText, entry.tokenNotText) << entry.hello;
        }
    }
    const auto known = readHello(platform::parseJsonObject(
        R"({"type":"hello","clientId":"p","protocolVersion":1,"clientPlatform":"ios","pairingToken":"t"})"));
    ASSERT_TRUE(known);
    EXPECT_EQ(known->clientPlatform, "ios");
    EXPECT_EQ(known->pairingToken, "t");
    // A token that was not sent stays empty, which differs from a null one: that sets
    // `tokenNotText`.
    EXPECT_FALSE(known->connectionToken);
    const auto unknown = readHello(platform::parseJsonObject(
        R"({"type":"hello","clientId":"p","protocolVersion":1,"clientPlatform":"tizen"})"));
    ASSERT_TRUE(unknown);
    // A platform name the reader does not know is dropped, and the hello is still accepted.
    EXPECT_FALSE(unknown->clientPlatform);
}

TEST(PeerWire, SessionEnvelopesCarryATypedMessageAndAShortRequestId) {
    const std::string id256(256, 'r');
    EXPECT_TRUE(readSessionEnvelope(envelope(R"({"type":"x","requestId":")" + id256 + R"("})")));
    // The extra `r` makes the id 257 characters, one past the longest accepted.
    EXPECT_FALSE(readSessionEnvelope(envelope(R"({"type":"x","requestId":")" + id256 + R"(r"})")));
    EXPECT_FALSE(readSessionEnvelope(envelope(R"({"type":"x","requestId":5})")));
    // The inner message needs its own `type`; the envelope's `session` does not stand in for it.
    EXPECT_FALSE(readSessionEnvelope(envelope(R"({"requestId":"a"})")));
    EXPECT_FALSE(
        readSessionEnvelope(platform::parseJsonObject(R"({"type":"other","message":{}})")));
    const auto anonymous = readSessionEnvelope(envelope(R"({"type":"x","requestId":null})"));
    ASSERT_TRUE(anonymous);
    // Null counts as no request id, whereas the number 5 above refuses the whole envelope.
    EXPECT_FALSE(anonymous->requestId);
    EXPECT_EQ(anonymous->limit, peer_limits::maxRequestBytes);
}

TEST(PeerWire, OnlyImageProviderRequestsGetTheLargerLimit) {
    // One image provider anywhere in the list is enough; here it comes second.
    const auto images = readSessionEnvelope(envelope(
        R"({"type":"fetch_recent_provider_sessions_request","providers":["a","pelvaro-images"],"query":"q"})"));
    ASSERT_TRUE(images);
    EXPECT_EQ(images->limit, peer_limits::maxImageRequestBytes);
    // Same request type and same query as above, so the provider name alone brings the ordinary
    // limit back.
    const auto others = readSessionEnvelope(envelope(
        R"({"type":"fetch_recent_provider_sessions_request","providers":["codex-account-limits"],"query":"q"})"));
    ASSERT_TRUE(others);
    EXPECT_EQ(others->limit, peer_limits::maxRequestBytes);
    // The image provider without a `query` stays at the ordinary limit, so the larger one needs
    // both.
    const auto noQuery = readSessionEnvelope(envelope(
        R"({"type":"fetch_recent_provider_sessions_request","providers":["pelvaro-images"]})"));
    ASSERT_TRUE(noQuery);
    EXPECT_EQ(noQuery->limit, peer_limits::maxRequestBytes);
}

TEST(PeerWire, SubscriptionsOfUpTo64TextIdsAreRead) {
    // Builds the ids "a0", "a1" and so on. `extra` is appended as raw JSON, so passing `7` adds a
    // number, not a text.
    auto subscription = [](int count, const std::string& extra = {}) {
        std::string ids;
        for (int i = 0; i < count; ++i)
            ids += (i ? ",\"a" : "\"a") + std::to_string(i) + "\"";
        if (!extra.empty())
            ids += (ids.empty() ? "" : ",") + extra;
        return readSessionEnvelope(envelope(
            R"({"type":"agent.timeline.set_subscription.request","agentIds":[)" + ids + "]}"));
    };
    const auto full = subscription(64);
    // Both optionals must hold before the size is read through them below.
    ASSERT_TRUE(full && full->subscription && full->subscriptionIds);
    EXPECT_EQ(full->subscriptionIds->size(), 64u);
    // Malformed ids still give the request: the peer closes only after its size checks.
    const auto over = subscription(65);
    ASSERT_TRUE(over && over->subscription);
    EXPECT_FALSE(over->subscriptionIds);
    // The list is `["a0",7]`. One bad entry discards all the ids; the good one is not kept by
    // itself.
    const auto notText = subscription(1, "7");
    ASSERT_TRUE(notText && notText->subscription);
    EXPECT_FALSE(notText->subscriptionIds);
    // Without `agentIds` the result is the same as for malformed ids: still a subscription
    // request, but with no ids.
    const auto missing =
        readSessionEnvelope(envelope(R"({"type":"agent.timeline.set_subscription.request"})"));
    ASSERT_TRUE(missing && missing->subscription);
    EXPECT_FALSE(missing->subscriptionIds);
}
