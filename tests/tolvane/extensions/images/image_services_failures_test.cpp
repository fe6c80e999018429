// Web image servers and the object store failing in each of the ways a service fails: a describe
// of a web image and an upload still end, within the bound that applies, with "image_unavailable",
// and a head without end is refused at its bound.
#include "tolvane/extensions/images/cloud_images.h"

#include "platform/async/timing.h"
#include "testing/http_faults/failing_http_server.h"
#include "testing/image_services/image_server.h"
#include "testing/image_services/object_store.h"
#include "testing/test_main/await.h"
#include "testing/test_tls/test_tls.h"

#include <QCryptographicHash>
#include <QDateTime>

#include <gtest/gtest.h>

namespace json = platform::json;
using namespace std::chrono_literals;
using Map = json::object;
using testing_http::FailingHttpServer;
using testing_http::Failure;
using testing_http::FailureMode;
using testing_support::await;
using namespace tolvane::extensions::images;
using testing_tls::suiteTls;

// Failure messages show JSON as JSON.
namespace boost::json {
// GoogleTest finds this by the namespace of its argument, so it has to stand in boost::json;
// elsewhere it would not be picked up.
inline void PrintTo(const object& value, std::ostream* out) {
    *out << serialize(value);
}
} // namespace boost::json

namespace {

const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + "IHDR-image-bytes";
const std::string grantId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Pairs one way of failing with the time limit it runs under and with whether that limit is what
// should end it.
struct Case {
    FailureMode mode;
    // The bound the case runs under: a stall must last it out; every other failure ends without
    // it, so it is far above what the test waits.
    std::chrono::milliseconds bound;
    // True where the exchange must last until the bound, which adds a check that it did not end
    // too early.
    bool endsAtTheBound;
};

// Every failure, the certificate of another name being `otherName`; resets cut `answer`, the
// last one a byte short of its end.
std::vector<Case> failureCases(const QSslConfiguration& otherName, const QByteArray& answer) {
    // The cuts lie before the first byte, after twelve bytes and one byte before the end, so an
    // almost complete answer has to fail as well. The answer is passed in because its length sets
    // the last cut, and it differs between the two tests.
    return {
        {FailureMode::refuse(), 120s, false},
        {FailureMode::resetAfter(0), 120s, false},
        {FailureMode::resetAfter(12), 120s, false},
        {FailureMode::resetAfter(answer.size() - 1), 120s, false},
        {FailureMode::stallBeforeStatus(), 1500ms, true},
        {FailureMode::stallMidBody(), 1500ms, true},
        {FailureMode::drip(), 1500ms, true},
        {FailureMode::headersWithoutEnd(), 120s, false},
        {FailureMode::wrongName(otherName), 120s, false},
    };
}

// Gives every agent the same context with a missing folder. It is enough here, as the images come
// from a web address or from the request itself.
CloudImages::ContextResolver anyWorkspace() {
    return [](std::string) -> QCoro::Task<std::shared_ptr<ImageContext>> {
        co_return std::make_shared<ImageContext>(QStringLiteral("/nonexistent"), json::object());
    };
}

Map query(CloudImages& images, Map members) {
    members.emplace("agentId", "agent-1");
    // Waits 60 seconds, half of the 120-second bound, so a failure that ended only through that
    // bound would fail the test. The cases bounded at 1500ms end well within it.
    return await(images.handle(std::move(members), "phone-a"), 60s);
}

// Checks how an exchange ended, after its answer has come. The stopwatch must be started right
// before the request, since time spent on setup would hide an early end.
void expectEndedAsItShould(const Case& c, const FailingHttpServer& failing,
                           const platform::Stopwatch& watch) {
    if (c.endsAtTheBound) {
        // Allows for a timer that fires slightly early: with a bound of 1500ms, 1400ms is enough.
        EXPECT_GE(watch.elapsed(), c.bound - 100ms) << "ended before its bound";
    }
    // The certificate is checked during the TLS handshake, before any HTTP request is written, so
    // the server must have counted none.
    if (c.mode.failure == Failure::wrongName) {
        EXPECT_EQ(failing.requests(), 0) << "nothing is sent to a server of another name";
    }
    if (c.mode.failure == Failure::headersWithoutEnd) {
        // Staying below the server's own maximum shows that the client stopped the stream, not
        // that the server ran out of headers to send.
        EXPECT_LT(failing.bytesSent(), FailingHttpServer::maxEndlessHeaderBytes);
        // The server may notice the closed connection only after the answer has been given, so
        // this waits for it.
        EXPECT_TRUE(testing_support::spinUntil([&] { return failing.endedByClient() == 1; }))
            << "the connection is let go at the head's bound";
    }
}

} // namespace

TEST(ImageServicesFailuresTest, AWebImageThatFailsIsUnavailableWithinItsBound) {
    // The URL names other.test, so the certificate of another name is the loopback one.
    for (const Case& c :
         failureCases(suiteTls().server(true), testing_images::httpAnswer(200, png, "image/png"))) {
        // Names the failure in any message from this round, as all cases share the same checks.
        SCOPED_TRACE(c.mode.name());
        // A new server for each case starts its counts of requests and sent bytes at zero, which
        // the checks afterwards rely on.
        testing_images::ImageServer server(suiteTls().server(false));
        // The image behind the failure is a good one, so the error cannot come from its content.
        server.serve("/a.png", testing_images::ImageServer::Kind::image, png);
        server.fail(c.mode);
        CloudImagesOptions options;
        options.remote.port = server.port();
        options.remote.tls = suiteTls().trusting();
        options.remote.timeout = c.bound;
        // Answers the lookup of other.test with the loopback address, so the test needs no real
        // name service while the certificate is still checked against the name in the URL.
        options.remote.resolve = [](QString) -> QCoro::Task<QList<QHostAddress>> {
            co_return QList<QHostAddress>{QHostAddress::LocalHost};
        };
        // Admits just the kind of address that the resolver above returns.
        options.remote.addressAllowed = [](const QHostAddress& address) {
            return address.isLoopback();
        };
        CloudImages images(anyWorkspace(), {}, options);
        const platform::Stopwatch watch;
        const Map described = query(
            images, {{"action", "describe"},
                     {"source", "https://other.test:" + std::to_string(server.port()) + "/a.png"}});
        EXPECT_EQ(described, (Map{{"imageError", "image_unavailable"}}));
        expectEndedAsItShould(c, *server.failing(), watch);
        // A failed download must not keep any of the bytes that were set aside for it.
        EXPECT_EQ(images.reservedBytes(), 0);
    }
}

TEST(ImageServicesFailuresTest, AWebImageAfterInterimAnswersIsDescribed) {
    testing_images::ImageServer server(suiteTls().server(false));
    server.serve("/a.png", testing_images::ImageServer::Kind::image, png);
    // Interim answers come before the real one and have to be skipped; taking the first of them as
    // the result would leave no image to describe.
    server.fail(FailureMode::interimAnswersFirst());
    CloudImagesOptions options;
    options.remote.port = server.port();
    options.remote.tls = suiteTls().trusting();
    options.remote.resolve = [](QString) -> QCoro::Task<QList<QHostAddress>> {
        co_return QList<QHostAddress>{QHostAddress::LocalHost};
    };
    options.remote.addressAllowed = [](const QHostAddress& address) {
        return address.isLoopback();
    };
    CloudImages images(anyWorkspace(), {}, options);
    const Map described = query(
        images, {{"action", "describe"},
                 {"source", "https://other.test:" + std::to_string(server.port()) + "/a.png"}});
    ASSERT_TRUE(described.contains("token")) << platform::dumpJson(described);
    // Size and type must be those of the final answer's body, with nothing of the interim answers
    // mixed in.
    EXPECT_EQ(described.at("size"), png.size());
    EXPECT_EQ(described.at("mime"), "image/png");
}

TEST(ImageServicesFailuresTest, AnUploadThatFailsIsUnavailableWithinItsBound) {
    // Computed once, as every case uploads the same bytes.
    const std::string md5 =
        QCryptographicHash::hash(png, QCryptographicHash::Md5).toBase64().toStdString();
    for (const Case& c :
         failureCases(suiteTls().server(false), testing_images::httpAnswer(200, "stored"))) {
        SCOPED_TRACE(c.mode.name());
        testing_images::ObjectStore store(suiteTls().server(true));
        store.fail(c.mode);
        CloudImagesOptions options;
        options.upload.host = QStringLiteral("127.0.0.1");
        options.upload.port = store.port();
        options.upload.tls = suiteTls().trusting();
        options.upload.timeout = c.bound;
        CloudImages images(anyWorkspace(), {}, options);
        // This describe carries its bytes with it and does not contact the store, so the failure
        // set above first strikes at the upload.
        const Map described = query(
            images,
            {{"action", "describe"}, {"raw", true}, {"source", png.toBase64().toStdString()}});
        ASSERT_TRUE(described.contains("token")) << platform::dumpJson(described);
        // The grant is correct and lasts ten minutes, far longer than the longest bound of 120
        // seconds, so neither a mismatch nor its expiry can be the cause of the error.
        const Map grant{{"uploadUrl", "https://127.0.0.1:" + std::to_string(store.port()) +
                                          "/images/" + grantId + "/upload"},
                        {"id", grantId},
                        {"expiresAt", QDateTime::currentMSecsSinceEpoch() + 600'000},
                        {"headers", Map{{"Content-Length", std::to_string(png.size())},
                                        {"Content-MD5", md5},
                                        {"Content-Type", "image/png"}}}};
        // Started after the describe, so only the upload is measured against the bound.
        const platform::Stopwatch watch;
        EXPECT_EQ(query(images,
                        {{"action", "upload"}, {"token", described.at("token")}, {"grant", grant}}),
                  (Map{{"imageError", "image_unavailable"}}));
        expectEndedAsItShould(c, *store.failing(), watch);
        EXPECT_EQ(images.reservedBytes(), 0) << "the failed upload released its bytes";
    }
}
