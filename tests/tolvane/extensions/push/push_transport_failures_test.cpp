// The push API failing in each of the ways a service fails: every call still ends, within the
// bound that applies, with "unavailable", and holds no more of a head than its bound.
#include "tests/tolvane/extensions/push/push_fixture.h"

#include "platform/async/timing.h"
#include "testing/http_faults/failing_http_server.h"
#include "testing/test_main/await.h"

namespace push_test {
namespace {

using testing_http::Failure;
using testing_http::FailureMode;
using testing_support::await;

struct Case {
    FailureMode mode;
    // The exchange bound the case runs under; a stall must last it out, any other failure must
    // end without it, so it is far above what the test waits.
    std::chrono::milliseconds exchangeTimeout;
    bool endsAtTheBound;
};

class PushTransportFailuresTest : public PushWorld {};

TEST_F(PushTransportFailuresTest, EveryFailureIsUnavailableWithinItsBound) {
    // White space after the object is still one JSON text: an answer cut after the object but
    // short of its declared length would read as a whole answer.
    const QByteArray object = R"({"status":"sent"})";
    api.setDefaultAnswer(PushApiAnswer::raw(object + QByteArray(64, ' ')));
    const QByteArray answer =
        testing_push_api::wireAnswer(PushApiAnswer::raw(object + QByteArray(64, ' ')));
    const qint64 headBytes = answer.indexOf("\r\n\r\n") + 4;
    const std::vector<Case> cases = {
        {FailureMode::refuse(), 120s, false},
        {FailureMode::resetAfter(0), 120s, false},
        {FailureMode::resetAfter(12), 120s, false},
        {FailureMode::resetAfter(headBytes + 5), 120s, false},
        {FailureMode::resetAfter(headBytes + object.size()), 120s, false},
        {FailureMode::resetAfter(answer.size() - 1), 120s, false},
        {FailureMode::stallBeforeStatus(), 1500ms, true},
        {FailureMode::stallMidBody(), 1500ms, true},
        {FailureMode::drip(), 1500ms, true},
        {FailureMode::headersWithoutEnd(), 120s, false},
        {FailureMode::wrongName(suiteTls().server(false)), 120s, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode.name());
        api.fail(c.mode);
        PushTransportOptions options = transportOptions();
        options.connectTimeout = c.exchangeTimeout;
        options.exchangeTimeout = c.exchangeTimeout;
        const PushTransport transport(options);
        json::object body;
        body["secret"] = hex('a');
        const platform::Stopwatch watch;
        const json::object outcome = await(transport.call("send", std::move(body)), 60s);
        EXPECT_EQ(outcome, json::parse(R"({"status":"unavailable"})").as_object());
        if (c.endsAtTheBound) {
            EXPECT_GE(watch.elapsed(), c.exchangeTimeout - 100ms) << "ended before its bound";
        }
        const testing_http::FailingHttpServer& failing = *api.failing();
        if (c.mode.failure == Failure::wrongName) {
            EXPECT_EQ(failing.requests(), 0) << "nothing is sent to a server of another name";
        }
        if (c.mode.failure == Failure::headersWithoutEnd) {
            EXPECT_LT(failing.bytesSent(), testing_http::FailingHttpServer::maxEndlessHeaderBytes);
            EXPECT_TRUE(testing_support::spinUntil([&] { return failing.endedByClient() == 1; }))
                << "the transport lets the connection go at the head's bound";
        }
        api.recover();
    }
}

} // namespace
} // namespace push_test
