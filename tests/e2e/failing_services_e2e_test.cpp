// The outside services stalling while phones use the desktop: the push API, a web image server,
// the object store and the update service each hold a call of one phone without an answer, and
// meanwhile a second phone's project list is answered. Once the service goes away the held call
// ends with its failure.
#include "brismal/updates/update_client.h"
#include "testing/http_faults/failing_http_server.h"
#include "testing/image_services/image_server.h"
#include "testing/image_services/object_store.h"
#include "testing/push_api/push_api_standin.h"
#include "testing/update_service/update_service_standin.h"
#include "tests/e2e/e2e_desktop_fixture.h"

#include <QCryptographicHash>
#include <QDateTime>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_e2e::pixelPng;
using testing_e2e::suiteTls;
using testing_http::FailureMode;
using testing_phone::PhoneSimulator;
using testing_support::await;
using testing_support::spinUntil;
namespace json = platform::json;
using Map = json::object;

namespace {

// Used both in the upload URL and as the grant's `id`, so the two agree.
const std::string grantId = "6f1c2a9e-4b7d-4c3e-9a10-2b5e8d7c1f00";

// Each test follows one path: start a call without waiting for it, let `expectAnsweredWhileHeld`
// prove that it hangs and that another phone is served meanwhile, call `recover` on the service,
// and read the failure of the held call. The calls must therefore stay pending, which is why
// `provider` hands back a future and the time limits are set so high.
class FailingServicesE2ETest : public testing_e2e::E2EDesktopFixture {
protected:
    FailingServicesE2ETest()
        : m_pushApi(suiteTls().server(true))
        , m_images(suiteTls().server(false))
        , m_store(suiteTls().server(true)) {
        // The three services stall from the start, before the desktop is configured with their
        // addresses, so not even a first call can slip through with an answer.
        m_pushApi.fail(FailureMode::stallBeforeStatus());
        m_images.serve("/a.png", testing_images::ImageServer::Kind::image, pixelPng());
        m_images.fail(FailureMode::stallBeforeStatus());
        m_store.fail(FailureMode::stallBeforeStatus());
    }

    // The services' bounds far above what the tests wait: only the services going away end the
    // held calls.
    void configureDesktop(testing_desktop::DesktopHarnessOptions& desktop) override {
        auto& push = desktop.runtime.extensions.push.transportOptions;
        push.endpoints = m_pushApi.endpoints();
        push.tls = suiteTls().trusting();
        // 300 s against the 60 s that the tests wait at most for any one step: a timeout of the
        // desktop's own cannot be mistaken for the service going away.
        push.connectTimeout = 300s;
        push.exchangeTimeout = 300s;
        auto& images = desktop.runtime.extensions.images;
        images.remote.port = m_images.port();
        images.remote.tls = suiteTls().trusting();
        images.remote.timeout = 300s;
        images.remote.resolve = [](QString) -> QCoro::Task<QList<QHostAddress>> {
            co_return QList<QHostAddress>{QHostAddress::LocalHost};
        };
        // Matches what `resolve` returns: the loopback address is let through, and others are
        // refused.
        images.remote.addressAllowed = [](const QHostAddress& address) {
            return address.isLoopback();
        };
        // Host and port have to equal those in the `uploadUrl` of the grant that the upload test
        // builds.
        images.upload.host = QStringLiteral("127.0.0.1");
        images.upload.port = m_store.port();
        images.upload.tls = suiteTls().trusting();
        images.upload.timeout = 300s;
    }

    // The folder name is fixed, which suits one agent per test.
    std::string createAgent(PhoneSimulator& phone) {
        const QString folder = project(QStringLiteral("images"));
        await(m_desktop->service().registerProject(folder), 30s);
        const Map created =
            request(phone, "agent.create.request",
                    Map{{"config", Map{{"provider", "codex"}, {"cwd", folder.toStdString()}}}});
        return std::string(created.at("agent").at("id").as_string());
    }

    // Returns without waiting. The future is shared so that the same call can be looked at with
    // `isDone` while it hangs and awaited later for its answer. The query is turned into text at
    // once and need not outlive this call.
    static platform::Future<Map> provider(PhoneSimulator& phone, const char* id, const Map& query) {
        return platform::share(phone.request(
            "fetch_recent_provider_sessions_request",
            Map{{"providers", json::array{id}}, {"query", platform::dumpJson(query)}}));
    }

    // A second phone's project list is answered while `held` has no answer yet.
    void expectAnsweredWhileHeld(const platform::Future<Map>& held,
                                 const testing_http::FailingHttpServer& failing) {
        // Without this wait the project list could be answered before the call had reached the
        // service, and the test would prove nothing. A failed ASSERT leaves only this helper; the
        // calling test goes on.
        ASSERT_TRUE(spinUntil([&] { return failing.requests() >= 1; }, 60s))
            << "the call reached the failing service";
        // Paired only now, so pairing has to work during the stall as well as the list.
        PhoneSimulator& other = pairedPhone("phone-other");
        const Map listed = request(other, "project.list.request");
        EXPECT_TRUE(listed.at("projects").is_array()) << platform::dumpJson(listed);
        // Looked at after the list has come: if the call is still pending here, the list cannot
        // have waited for it.
        EXPECT_FALSE(held.isDone()) << "the project list came while the call was held";
    }

    static Map answerOf(const platform::Future<Map>& held) {
        Map answer = await(held, 60s);
        // The request id differs from call to call; without it the rest can be compared with a
        // whole expected map.
        answer.erase("requestId");
        return answer;
    }

    testing_push_api::PushApiStandIn m_pushApi;
    testing_images::ImageServer m_images;
    testing_images::ObjectStore m_store;
};

} // namespace

TEST_F(FailingServicesE2ETest, APushRegistrationHeldByThePushApiLeavesOtherPhonesServed) {
    PhoneSimulator& phone = pairedPhone("phone-push");
    const auto registering = provider(phone, "pelvaro-apns",
                                      Map{{"secret", std::string(64, 'a')},
                                          {"enabled", true},
                                          {"token", std::string(64, 'c')},
                                          {"environment", "development"},
                                          {"completion", true}});
    expectAnsweredWhileHeld(registering, *m_pushApi.failing());
    // Ends the stall, and with it the held call. It must come after the check above, which needs
    // the call still pending.
    m_pushApi.recover();
    // The phone gets a regular answer with the status `unavailable`, where a registration that
    // went through says `ready`.
    EXPECT_EQ(answerOf(registering), (Map{{"pushVersion", 1}, {"status", "unavailable"}}));
}

TEST_F(FailingServicesE2ETest, AWebImageHeldByItsServerLeavesOtherPhonesServed) {
    PhoneSimulator& phone = pairedPhone("phone-images");
    const std::string agentId = createAgent(phone);
    // The name `other.test` is resolved by the fixture to the loopback address, and the port is
    // that of the image server, which has `/a.png` to serve but stalls before it says so.
    const auto describing = provider(
        phone, "pelvaro-images",
        Map{{"agentId", agentId},
            {"action", "describe"},
            {"source", "https://other.test:" + std::to_string(m_images.port()) + "/a.png"}});
    expectAnsweredWhileHeld(describing, *m_images.failing());
    m_images.recover();
    EXPECT_EQ(answerOf(describing),
              (Map{{"imageVersion", 1}, {"imageError", "image_unavailable"}}));
}

TEST_F(FailingServicesE2ETest, AnUploadHeldByTheObjectStoreLeavesOtherPhonesServed) {
    PhoneSimulator& phone = pairedPhone("phone-upload");
    const std::string agentId = createAgent(phone);
    // Describing works although the store stalls: the image comes inside the request as base64, so
    // no outside service is needed. Only the upload below goes to the store.
    Map described = answerOf(provider(phone, "pelvaro-images",
                                      Map{{"agentId", agentId},
                                          {"action", "describe"},
                                          {"raw", true},
                                          {"source", pixelPng().toBase64().toStdString()}}));
    // Stops here with the answer printed, since reading the missing `token` further down would
    // throw instead.
    ASSERT_TRUE(described.contains("token")) << platform::dumpJson(described);
    // Size, digest and type are those of the described image. The grant lasts 600,000 ms, ten
    // minutes, well past the waits of this test, so its expiry cannot be what ends the upload.
    const Map grant{{"uploadUrl", "https://127.0.0.1:" + std::to_string(m_store.port()) +
                                      "/images/" + grantId + "/upload"},
                    {"id", grantId},
                    {"expiresAt", QDateTime::currentMSecsSinceEpoch() + 600'000},
                    {"headers", Map{{"Content-Length", std::to_string(pixelPng().size())},
                                    {"Content-MD5", described.at("md5")},
                                    {"Content-Type", described.at("mime")}}}};
    // The token refers to the image described before, so the bytes are not sent again.
    const auto uploading = provider(phone, "pelvaro-images",
                                    Map{{"agentId", agentId},
                                        {"action", "upload"},
                                        {"token", described.at("token")},
                                        {"grant", grant}});
    expectAnsweredWhileHeld(uploading, *m_store.failing());
    m_store.recover();
    EXPECT_EQ(answerOf(uploading), (Map{{"imageVersion", 1}, {"imageError", "image_unavailable"}}));
}

// The updater shares the desktop's loop: its check held by the update service holds no phone.
TEST_F(FailingServicesE2ETest, AnUpdateCheckHeldByTheUpdateServiceLeavesPhonesServed) {
    // Declared before the client and the pending check, so it is destroyed after both.
    testing_update_service::UpdateServiceStandIn service(suiteTls().server(true));
    service.fail(FailureMode::stallBeforeStatus());
    brismal::DesktopUpdateClient client({
        .endpoints = service.endpoints(),
        .files = {.host = testing_update_service::UpdateServiceStandIn::host(),
                  .port = service.port()},
        .tls = suiteTls().trusting(),
        .connectTimeout = 300s,
        .manifestTimeout = 300s,
    });
    auto checking = platform::share(client.check());
    // The check must be hanging at the service before the phone is paired; otherwise the list
    // could be answered ahead of it.
    ASSERT_TRUE(spinUntil([&] { return service.failing()->requests() >= 1; }, 60s));
    PhoneSimulator& phone = pairedPhone("phone-update");
    const Map listed = request(phone, "project.list.request");
    EXPECT_TRUE(listed.at("projects").is_array()) << platform::dumpJson(listed);
    EXPECT_FALSE(checking.isDone()) << "the project list came while the check was held";
    service.recover();
    // In process there is no answer to carry the error, so the failure arrives as an exception
    // from the awaited check.
    EXPECT_THROW(await(checking, 60s), brismal::UpdateWebError);
}
