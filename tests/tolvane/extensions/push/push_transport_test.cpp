/*
 * Runs PushTransport calls against the fixture's HTTPS API and checks the status object that comes
 * back. Each test builds its transport from transportOptions(), with bounds, endpoints or trust
 * changed where the case needs it, and awaits call(). Failures come back as a status in the
 * object, so the tests compare answers and catch no exceptions. Where it matters they also read
 * the requests the API recorded, because these tell a call refused before sending from one the
 * service answered.
 */
#include "tests/tolvane/extensions/push/push_fixture.h"

#include "platform/async/timing.h"
#include "testing/test_main/await.h"

#include <QHostAddress>
#include <QTcpServer>

namespace push_test {
namespace {

using testing_support::await;

json::object secretBody() {
    json::object body;
    body["secret"] = hex('a');
    return body;
}

// at() throws when the key is absent, so an answer without a status ends the test instead of
// comparing as empty text.
std::string statusOf(const json::object& answer) {
    return std::string(answer.at("status").as_string());
}

class PushTransportTest : public PushWorld {};

TEST_F(PushTransportTest, PostsJsonToTheOperationsPath) {
    api.queue(PushApiAnswer::status("sent"));
    const PushTransport transport(transportOptions());
    const json::object answer = await(transport.call("send", secretBody()));
    EXPECT_EQ(answer, json::parse(R"({"status":"sent"})").as_object());
    ASSERT_EQ(api.requests().size(), 1u);
    const auto& request = api.requests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, u"/push/v1/send"_s);
    EXPECT_EQ(request.header("content-type"), "application/json");
    // Compared byte for byte, so added white space or a further field in the body would fail here.
    EXPECT_EQ(request.body, R"({"secret":")" + QByteArray::fromStdString(hex('a')) + R"("})");
}

TEST_F(PushTransportTest, AnUnknownOperationIsInvalidWithoutARequest) {
    const PushTransport transport(transportOptions());
    // Near misses of real operations: "Send" differs in case alone, and "configure/../send",
    // pasted into the path, would resolve to the send operation.
    for (const char* operation : {"status", "", "configure/../send", "Send"}) {
        SCOPED_TRACE(operation);
        EXPECT_EQ(statusOf(await(transport.call(operation, secretBody()))), "invalid");
    }
    // "invalid" is also a word the service may answer, so the empty record is what proves that the
    // transport decided by itself.
    EXPECT_TRUE(api.requests().empty());
}

// What the service answers, and what the transport makes of it.
TEST_F(PushTransportTest, AnswersBecomeStatuses) {
    const std::string enrollment = hex('e');
    PushApiAnswer redirect = PushApiAnswer::code(302);
    // The target is a path of the same API, so following the redirect would leave a second request
    // and fail the count at the end of the case.
    redirect.headers.push_back({"location", "/push/v1/configure"});
    const PushApiAnswer exactBound = paddedAnswer("pending", 4096);
    const PushApiAnswer pastBound = paddedAnswer("pending", 4097);
    // Guards the boundary cases: if the padding were a byte off, 4,096 and 4,097 would no longer
    // sit on the two sides of the bound.
    ASSERT_EQ(exactBound.body.size(), 4096);
    ASSERT_EQ(pastBound.body.size(), 4097);
    // Same oversized body under error codes: 429 must still give "limited", so the code decides
    // before the body's length does.
    PushApiAnswer limitedAtLength = pastBound;
    limitedAtLength.statusCode = 429;
    PushApiAnswer failedAtLength = pastBound;
    failedAtLength.statusCode = 503;
    struct Case {
        const char* name;
        PushApiAnswer answer;
        std::string status;
        // False demands that the key be absent, so the cases that leave it out also check that a
        // malformed enrollment is dropped while its status passes.
        bool enrollment = false;
    };
    const std::vector<Case> cases = {
        {"every known status word", PushApiAnswer::status("disabled"), "disabled"},
        {"pending with an enrollment", PushApiAnswer::status("pending", enrollment), "pending",
         true},
        {"an enrollment in capitals is dropped", PushApiAnswer::status("pending", hex('E')),
         "pending"},
        {"an enrollment of 63 digits is dropped", PushApiAnswer::status("ready", hex('e', 63)),
         "ready"},
        {"an unknown status word", PushApiAnswer::status("wonderful"), "unavailable"},
        {"a status that is no text", PushApiAnswer::raw(R"({"status":1})"), "unavailable"},
        {"429", PushApiAnswer::code(429), "limited"},
        {"500", PushApiAnswer::code(500), "unavailable"},
        {"404", PushApiAnswer::code(404), "unavailable"},
        {"a redirect is not followed", redirect, "unavailable"},
        {"a body of exactly 4,096 bytes", exactBound, "pending"},
        {"a body of 4,097 bytes", pastBound, "unavailable"},
        {"429 with a body of 4,097 bytes", limitedAtLength, "limited"},
        {"503 with a body of 4,097 bytes", failedAtLength, "unavailable"},
        {"JSON that is no object", PushApiAnswer::raw(R"(["ready"])"), "unavailable"},
        {"no JSON", PushApiAnswer::raw("ready"), "unavailable"},
        {"bad UTF-8", PushApiAnswer::raw("{\"status\":\"ready\",\"x\":\"\xff\"}"), "unavailable"},
        {"an empty body", PushApiAnswer::raw(""), "unavailable"},
    };
    // One transport serves all the cases, so an answer it rejects must leave it usable for the
    // next.
    const PushTransport transport(transportOptions());
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        api.clearRequests();
        api.queue(test.answer);
        const json::object answer = await(transport.call("configure", secretBody()));
        EXPECT_EQ(statusOf(answer), test.status);
        EXPECT_EQ(answer.contains("enrollment"), test.enrollment);
        if (test.enrollment) {
            EXPECT_EQ(answer.at("enrollment"), json::value(enrollment));
        }
        // Exactly one request: a failed answer is not retried.
        EXPECT_EQ(api.requests().size(), 1u);
    }
    // Every known word passes.
    for (const char* word : {"invalid", "disabled", "ready", "pending", "limited", "unregistered",
                             "sent", "unavailable"}) {
        api.queue(PushApiAnswer::status(word));
        EXPECT_EQ(statusOf(await(transport.call("send", secretBody()))), word);
    }
}

TEST_F(PushTransportTest, ASilentServiceIsUnavailableWithinTheBound) {
    api.queue(PushApiAnswer::nothing());
    PushTransportOptions options = transportOptions();
    options.exchangeTimeout = 300ms;
    const PushTransport transport(options);
    const platform::Stopwatch watch;
    EXPECT_EQ(statusOf(await(transport.call("configure", secretBody()), 60s)), "unavailable");
    // A little under the 300 ms bound to allow for timer slack, yet long enough to show that the
    // call waited and did not fail at once.
    EXPECT_GE(watch.elapsed(), 250ms);
    EXPECT_LT(watch.elapsed(), 30s);
    // The request did arrive, so it was the missing answer that ended the call and not a failed
    // connection.
    EXPECT_EQ(api.requests().size(), 1u);
}

// A listener that accepts connections and never speaks: the TLS handshake never ends, so only
// the connect bound ends the call.
TEST_F(PushTransportTest, AHandshakeThatNeverEndsHitsTheConnectBound) {
    QTcpServer mute;
    ASSERT_TRUE(mute.listen(QHostAddress::LocalHost, 0));
    PushTransportOptions options = transportOptions();
    options.endpoints =
        marquell::ServiceEndpoints::secure({.host = "127.0.0.1"}, mute.serverPort());
    // The exchange bound far above the connect bound, so that a loaded machine cannot blur them.
    options.connectTimeout = 300ms;
    options.exchangeTimeout = 120s;
    const PushTransport transport(options);
    const platform::Stopwatch watch;
    // The wait exceeds the 120 s exchange bound, so a call that missed its connect bound would
    // still end, and then fail the 60 s check below.
    EXPECT_EQ(statusOf(await(transport.call("send", secretBody()), 150s)), "unavailable");
    EXPECT_LT(watch.elapsed(), 60s);
}

// The certificate and the host name are checked: the stand-in's CA is trusted only when given,
// and a certificate for another name is refused even from that CA.
TEST_F(PushTransportTest, TlsIsVerified) {
    PushTransportOptions untrusted = transportOptions();
    untrusted.tls.reset();
    EXPECT_EQ(statusOf(await(PushTransport(untrusted).call("send", secretBody()))), "unavailable");
    EXPECT_TRUE(api.requests().empty());

    PushApiStandIn otherName(suiteTls().server(false));
    PushTransportOptions misnamed = transportOptions();
    // The trust from transportOptions() stays in place, which leaves the certificate's name as the
    // reason for the refusal.
    misnamed.endpoints = otherName.endpoints();
    EXPECT_EQ(statusOf(await(PushTransport(misnamed).call("send", secretBody()))), "unavailable");
    EXPECT_TRUE(otherName.requests().empty());
}

TEST_F(PushTransportTest, NothingListeningIsUnavailable) {
    // Port 0 lets the system pick a free port; closing the listener leaves a number at which
    // connections are refused.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    PushTransportOptions options = transportOptions();
    options.endpoints = marquell::ServiceEndpoints::secure({.host = "127.0.0.1"}, port);
    EXPECT_EQ(statusOf(await(PushTransport(options).call("send", secretBody()))), "unavailable");
}

} // namespace
} // namespace push_test
