// The image service over the loopback object store: describe, the grant check, the upload.
#include "tolvane/extensions/images/cloud_images.h"

#include "testing/image_services/object_store.h"
#include "testing/test_main/await.h"
#include "testing/test_tls/test_tls.h"

#include <QCryptographicHash>
#include <QDateTime>

#include <gtest/gtest.h>

namespace json = platform::json;
using namespace std::chrono_literals;
using Map = json::object;
using testing_support::await;
using namespace tolvane::extensions::images;
using testing_tls::suiteTls;

namespace {

// The eight signature bytes and sixteen more make 24 bytes; the length is given because the data
// is treated as bytes, not as text.
const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + "IHDR-image-bytes";
// The same id stands in the grant's "id" and in the path of its upload URL; a grant in which the
// two differ is refused.
const std::string grantId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Runs the service against an object store on the loopback address over TLS. The helpers build the
// describe, the grant and the upload, so a test can change one part and leave the rest valid.
class CloudImagesTest : public ::testing::Test {
protected:
    CloudImagesTest()
        : store(suiteTls().server(true)) {
        CloudImagesOptions options;
        options.upload.host = QStringLiteral("127.0.0.1");
        // The store has to exist by now, since its port goes into the options that the service is
        // built with.
        options.upload.port = store.port();
        options.upload.tls = suiteTls().trusting();
        options.upload.timeout = 5s;
        // Long enough for a describe and its uploads to follow one another, and short enough for
        // the expiry test to wait it out.
        options.pendingLifetime = 2s;
        images = std::make_unique<CloudImages>(
            [](std::string) -> QCoro::Task<std::shared_ptr<ImageContext>> {
                co_return std::make_shared<ImageContext>(QStringLiteral("/nonexistent"),
                                                         json::object());
            },
            std::vector<QString>{}, options);
    }

    // Adds the agent id that a request needs and waits for the answer. A test of a request without
    // that id has to call the service directly.
    Map query(Map members, std::string client = "phone-a") {
        members.emplace("agentId", "agent-1");
        return await(images->handle(std::move(members), std::move(client)), 20s);
    }

    Map describe(std::string client = "phone-a", QByteArray bytes = png) {
        return query(
            {{"action", "describe"}, {"raw", true}, {"source", bytes.toBase64().toStdString()}},
            std::move(client));
    }

    // Builds a grant that fits the given bytes: length and digest are computed from them, and the
    // expiry lies a minute ahead. Content-MD5 carries the Base64 of the raw digest, not its hex
    // form.
    Map grant(const QByteArray& bytes = png) {
        const std::string md5 =
            QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toBase64().toStdString();
        return {{"uploadUrl", "https://127.0.0.1:" + std::to_string(store.port()) + "/images/" +
                                  grantId + "/upload?sig=abc"},
                {"id", grantId},
                {"expiresAt", QDateTime::currentMSecsSinceEpoch() + 60'000},
                {"headers", Map{{"Content-Length", std::to_string(bytes.size())},
                                {"Content-MD5", md5},
                                {"Content-Type", "image/png"}}}};
    }

    // Uses the token from an earlier describe. The client must be the one that described the
    // image, or the token is answered as expired.
    Map upload(const Map& described, Map withGrant, std::string client = "phone-a") {
        return query({{"action", "upload"},
                      {"token", described.at("token")},
                      {"grant", std::move(withGrant)}},
                     std::move(client));
    }

    // Declared before the service, so it is built first and destroyed last, and the service never
    // outlives the store it talks to.
    testing_images::ObjectStore store;
    std::unique_ptr<CloudImages> images;
};

} // namespace

TEST_F(CloudImagesTest, UploadsExactlyTheDescribedBytesOnce) {
    const Map described = describe();
    EXPECT_EQ(described.at("size"), png.size());
    EXPECT_EQ(described.at("mime"), "image/png");
    EXPECT_EQ(upload(described, grant()), (Map{{"uploaded", true}}));
    ASSERT_EQ(store.stored().size(), 1u);
    EXPECT_EQ(store.stored().front().bytes, png);
    EXPECT_EQ(store.requests().front().target,
              QByteArray("/images/") + grantId.c_str() + "/upload?sig=abc");
    // An exact count, so a header added by the uploading side would fail the test just as a
    // missing one would.
    EXPECT_EQ(store.requests().front().headers.size(), 4) << "Host and the grant's three";
    // A finished upload uses up its token, so the same valid grant now meets an expired image and
    // the bytes are no longer reserved.
    EXPECT_EQ(upload(described, grant()), (Map{{"imageError", "image_expired"}}));
    EXPECT_EQ(images->reservedBytes(), 0);
}

TEST_F(CloudImagesTest, RefusesGrantsThatDoNotMatchAndKeepsTheTokenForACorrectOne) {
    const Map described = describe();
    std::vector<Map> wrong;
    // Copies a valid grant and applies one change, so each refusal below can come only from that
    // change.
    auto with = [this](auto change) {
        Map changed = grant();
        change(changed);
        return changed;
    };
    wrong.push_back(with([](Map& g) { g["headers"].as_object()["X-Extra"] = "1"; }));
    wrong.push_back(with([](Map& g) { g["headers"].as_object()["Content-Type"] = "image/gif"; }));
    // The expiry is the present moment, which has been reached by the time the grant is checked.
    wrong.push_back(with([](Map& g) { g["expiresAt"] = QDateTime::currentMSecsSinceEpoch(); }));
    // The path names another image while the grant's "id" stays the same, so the two no longer
    // agree.
    wrong.push_back(with([this](Map& g) {
        g["uploadUrl"] = "https://127.0.0.1:" + std::to_string(store.port()) +
                         "/images/11111111-d9cb-469f-a165-70867728950e/upload";
    }));
    // Host and path are right, but the port is a fixed one instead of the store's own.
    wrong.push_back(with(
        [](Map& g) { g["uploadUrl"] = "https://127.0.0.1:8443/images/" + grantId + "/upload"; }));
    wrong.push_back(with([this](Map& g) {
        g["uploadUrl"] =
            "https://other.test:" + std::to_string(store.port()) + "/images/" + grantId + "/upload";
    }));
    // Scheme, host, port and path all match; the user name before the host is the only difference.
    wrong.push_back(with([this](Map& g) {
        g["uploadUrl"] = "https://u@127.0.0.1:" + std::to_string(store.port()) + "/images/" +
                         grantId + "/upload";
    }));
    for (const Map& bad : wrong)
        EXPECT_EQ(upload(described, bad), (Map{{"imageError", "invalid_image_grant"}}))
            << platform::dumpJson(bad);
    // Another client's use of the token gets the answer of an expired one, so it does not learn
    // that the token exists.
    EXPECT_EQ(upload(described, grant(), "phone-b"), (Map{{"imageError", "image_expired"}}));
    // Checked before the valid upload: every refusal so far must have come without a request
    // reaching the store.
    EXPECT_TRUE(store.requests().empty());
    // The refused grants did not use up the token. All attempts have to fit in its lifetime of two
    // seconds.
    EXPECT_EQ(upload(described, grant()), (Map{{"uploaded", true}}));
}

TEST_F(CloudImagesTest, AStoredUploadAnsweredWithNoContentOnAKeptConnectionSucceeds) {
    // With no body and a connection that stays open, the end of the head is the only sign that the
    // answer is complete; waiting for a close would run into the timeout.
    store.answerNoContentKeptAlive();
    const Map described = describe();
    EXPECT_EQ(upload(described, grant()), (Map{{"uploaded", true}}));
    ASSERT_EQ(store.stored().size(), 1u);
    EXPECT_EQ(store.stored().front().bytes, png);
}

TEST_F(CloudImagesTest, ARedirectIsNotFollowedAndEndsTheToken) {
    store.answerWith(307);
    const Map described = describe();
    EXPECT_EQ(upload(described, grant()), (Map{{"imageError", "image_upload_failed"}}));
    // Takes the redirect away again, so the second failure can come only from the spent token. The
    // request count of one confirms that it never reached the store.
    store.answerWith(std::nullopt);
    EXPECT_EQ(upload(described, grant()), (Map{{"imageError", "image_expired"}}));
    EXPECT_EQ(store.requests().size(), 1u);
}

TEST_F(CloudImagesTest, BoundsImagesPerClientAndExpiresThem) {
    // Four images fill one client's share: the fifth is refused, while another client still gets a
    // token.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(describe().contains("token"));
    EXPECT_EQ(describe(), (Map{{"imageError", "image_busy"}}));
    EXPECT_TRUE(describe("phone-b").contains("token"));
    // Waits out the two-second lifetime of all five images, with no further request needed to
    // clear them.
    ASSERT_TRUE(testing_support::spinUntil([this] { return images->pendingCount() == 0; }, 10s));
    EXPECT_EQ(images->reservedBytes(), 0);
    EXPECT_TRUE(describe().contains("token")) << "expired images make room";
    images->closeClient("phone-a");
    EXPECT_EQ(images->pendingCount(), 0u);
}

TEST_F(CloudImagesTest, FailuresAnswerTheirCodes) {
    EXPECT_EQ(query({{"action", "describe"}, {"source", 5}}),
              (Map{{"imageError", "invalid_image"}}));
    EXPECT_EQ(query({{"action", "erase"}}), (Map{{"imageError", "invalid_image"}}));
    // Goes past the query helper, which would add the agent id; without one there is no workspace
    // to look in.
    EXPECT_EQ(await(images->handle(Map{{"action", "describe"}, {"source", "x"}}, "phone-a")),
              (Map{{"imageError", "image_workspace_unavailable"}}));
    EXPECT_EQ(query({{"action", "describe"}, {"raw", true}, {"source", "UklGRhAAAABXQVZF"}}),
              (Map{{"imageError", "invalid_image"}}));
    EXPECT_EQ(query({{"action", "describe"}, {"source", "gone.png"}}),
              (Map{{"imageError", "image_not_found"}}))
        << "the workspace folder is missing";
    const Map described = describe();
    // A grant that is not an object is refused like one that does not match, and the image stays
    // pending.
    EXPECT_EQ(query({{"action", "upload"}, {"token", described.at("token")}, {"grant", "x"}}),
              (Map{{"imageError", "invalid_image_grant"}}));
    // Closing drops the image that is still pending from the describe above and turns away new
    // ones, so the count ends at zero.
    images->close();
    EXPECT_EQ(describe(), (Map{{"imageError", "image_unavailable"}}));
    EXPECT_EQ(images->pendingCount(), 0u);
}
