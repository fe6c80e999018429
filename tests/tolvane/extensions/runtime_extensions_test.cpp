/*
 * Tests RuntimeExtensions end to end: messages go in through handle(), attention events through
 * the session service, and results are read from the answers, the copies made for each phone and
 * the requests the push API recorded. An event reaches the hub first and then the fixture's own
 * listener, which stores what transformEvent told each phone in notices. Sends go out later on a
 * queue, so tests wait for a notice before relying on the plan, and for a marker send before
 * concluding that nothing was pushed. Phones, presence and registrations are shared state that
 * earlier steps of a test leave behind.
 */
#include "tests/tolvane/extensions/service_over_fakes.h"
#include "tolvane/extensions/runtime_extensions.h"

#include "platform/data_protection.h"
#include "platform/text.h"
#include "testing/codex_rpc_fake/codex_rpc_fake.h"
#include "testing/push_api/push_api_standin.h"
#include "testing/session_fakes/session_fakes.h"
#include "testing/test_main/await.h"
#include "testing/test_main/failure_code.h"
#include "testing/test_tls/test_tls.h"
#include "tolvane/extensions/extension_exception.h"
#include "tolvane/session/session_service.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace json = platform::json;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using testing_push_api::PushApiAnswer;
using testing_support::await;
using testing_support::spinUntil;
using tolvane::extensions::NotificationPlan;
using tolvane::extensions::RuntimeExtensions;
using Map = json::object;
using testing_tls::suiteTls;

namespace {

const std::string secretA(64, 'a');

// The plan without an in-app notice for any client; push says whether one goes out instead.
NotificationPlan pushOnly(bool push) {
    return {.inAppClientId = std::nullopt, .push = push};
}

// A started session service over fakes, the extensions over it as the runtime builds them, a
// loopback HTTPS push API, a registry the test edits and a clock the test moves.
class RuntimeExtensionsTest : public ::testing::Test {
protected:
    RuntimeExtensionsTest()
        : api(suiteTls().server(true)) {}

    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_savedKeyFolder = qgetenv(platform::protectionKeyFolderVariable);
        // Set before the service and the hub exist, so whatever looks the folder up from here on
        // finds the one in the temporary directory.
        qputenv(platform::protectionKeyFolderVariable, (m_dir.path() + u"/keys"_s).toLocal8Bit());
        service = extensions_tests::startedServiceOverFakes(m_dir.path() + u"/data"_s);
        hub = makeHub("server-1");
        // Stands in for the relay host, which listens after the extensions.
        m_host = service->events().listen([this](const Map& event) {
            std::map<std::string, bool> told;
            for (const char* client : {"phone-a", "phone-b"}) {
                // hub is read at each event, so the listener follows a hub that a test puts in
                // place of the first.
                const auto copy = hub->transformEvent(event, client);
                if (copy)
                    told[client] = copy->at("payload").at("shouldNotify").as_bool();
            }
            // An event with no copy for either phone adds no entry, so the size of notices counts
            // the events that were announced and attention() can wait on it.
            if (!told.empty())
                notices.push_back(told);
        });
    }

    void TearDown() override {
        // The listener goes first because it uses hub and notices; the hub closes before the
        // service it was built over.
        m_host.cancel();
        if (hub)
            await(hub->close());
        await(service->close());
        qputenv(platform::protectionKeyFolderVariable, m_savedKeyFolder);
    }

    std::shared_ptr<RuntimeExtensions> makeHub(std::string serverId) {
        tolvane::extensions::RuntimeExtensionsOptions options;
        options.push.transportOptions.endpoints = api.endpoints();
        options.push.transportOptions.tls = suiteTls().trusting();
        options.push.transportOptions.connectTimeout = 3s;
        options.push.transportOptions.exchangeTimeout = 3s;
        // Reads now at each call, as the callbacks below read devices, so a test's change takes
        // effect without a new hub.
        options.push.clock = [this] {
            return std::chrono::system_clock::time_point(std::chrono::milliseconds(now));
        };
        return RuntimeExtensions::create(
            {.authorizationIdForClient =
                 [this](std::string_view client) -> std::optional<std::string> {
                 const auto found = devices.find(std::string(client));
                 if (found == devices.end())
                     return std::nullopt;
                 return found->second;
             },
             .dataFolder = m_dir.path() + u"/data"_s,
             .isClientAuthorized =
                 [this](std::string_view client) { return devices.contains(std::string(client)); },
             .extraImageFolders = {},
             .serverId = std::move(serverId),
             .service = *service},
            std::move(options));
    }

    // An empty optional means the message is not one the extensions answer, while an empty object
    // is an answer. Failures leave await as exceptions, which the tests turn into codes with
    // failureCode.
    std::optional<Map> handle(std::string type, Map message, std::string client = "phone-a") {
        return await(hub->handle(std::move(type), std::move(message), std::move(client)));
    }

    // Both arguments are plain JSON values so that tests can pass malformed ones, such as an
    // object for the list or a query that is not text.
    std::optional<Map> provider(json::value providers, json::value query,
                                std::string client = "phone-a") {
        Map message{{"providers", std::move(providers)}, {"query", std::move(query)}};
        return handle("fetch_recent_provider_sessions_request", std::move(message),
                      std::move(client));
    }

    void registerPush(const std::string& client, const std::string& secret) {
        const Map query{{"secret", secret},
                        {"enabled", true},
                        {"token", "ab12ab12ab12ab12ab12ab12ab12ab12"},
                        {"environment", "production"},
                        {"completion", true},
                        {"action", true},
                        {"failure", true}};
        // The query travels as JSON text inside the message, hence dumpJson. An answer queued
        // beforehand would be taken by this registration, so tests queue theirs afterwards.
        const auto answer =
            provider(json::array{"pelvaro-apns"}, json::value(platform::dumpJson(query)), client);
        // A failed ASSERT leaves just this helper; the calling test goes on.
        ASSERT_EQ(answer, (Map{{"pushVersion", 1}, {"status", "ready"}}));
    }

    void heartbeat(const std::string& client, bool visible,
                   std::optional<std::string> focused = std::nullopt) {
        // The activity lies one second before the test's clock: with now at its initial value the
        // text is 2027-01-15T07:59:59.000Z.
        Map message{{"appVisible", visible},
                    {"lastActivityAt", QDateTime::fromMSecsSinceEpoch(now - 1'000, QTimeZone::utc())
                                           .toString(Qt::ISODateWithMs)
                                           .toStdString()}};
        if (focused)
            message["focusedAgentId"] = *focused;
        EXPECT_EQ(handle("client_heartbeat", std::move(message), client), Map());
    }

    // Emits an attention event and waits until the connections' stand-in saw it: its plan is
    // made by then.
    void attention(const std::string& agentId, const std::string& reason) {
        // Taken before the event is emitted, so the wait holds whether the listener runs inside
        // emitEvent or later.
        const std::size_t seen = notices.size();
        service->emitEvent("agent_attention_required",
                           Map{{"agentId", agentId}, {"reason", reason}});
        EXPECT_TRUE(spinUntil([&] { return notices.size() > seen; }));
    }

    // The agent ids of the sends the push API received, in order.
    std::vector<std::string> sentAgents() const {
        std::vector<std::string> agents;
        for (const auto& request : api.requests()) {
            // Registrations and revocations go to the same API and are skipped here.
            if (request.path != u"/push/v1/send"_s)
                continue;
            const Map body = platform::parseJsonObject(request.body.toStdString());
            agents.emplace_back(body.at("agentId").as_string());
        }
        return agents;
    }

    // Hides every phone, emits a pushed event for "marker" and waits until its send arrived: any
    // send an earlier event started was queued before it on the registrations' one chain.
    std::vector<std::string> sendsUpToMarker() {
        // Both phones stay hidden afterwards, so a test that needs one present must send its
        // heartbeat again before the next event.
        for (const char* client : {"phone-a", "phone-b"})
            heartbeat(client, false);
        attention("marker", "error");
        // Needs a live registration: without one the marker is not sent and the wait runs out.
        EXPECT_TRUE(spinUntil([&] {
            const auto agents = sentAgents();
            return !agents.empty() && agents.back() == "marker";
        }));
        auto agents = sentAgents();
        // Takes off one marker, which is all there is while a single registration stands, as in
        // the tests that call this.
        if (!agents.empty())
            agents.pop_back();
        // sentAgents() reads the whole record, so without clearing it the next call would return
        // these sends again.
        api.clearRequests();
        return agents;
    }

    // Declared before the service and the hub, so it is destroyed after them and outlives whatever
    // may still send to it.
    testing_push_api::PushApiStandIn api;
    std::int64_t now = 1'800'000'000'000;
    std::map<std::string, std::string> devices = {{"phone-a", "device-a"}, {"phone-b", "device-b"}};
    std::unique_ptr<tolvane::session::SessionService> service;
    std::shared_ptr<RuntimeExtensions> hub;
    // What each connection's copy of an attention event said, event by event.
    std::vector<std::map<std::string, bool>> notices;

private:
    QTemporaryDir m_dir;
    QByteArray m_savedKeyFolder;
    platform::Subscription m_host;
};

TEST_F(RuntimeExtensionsTest, AnAttentionEventPushesOnlyWhenNoPhoneShowsTheNotice) {
    registerPush("phone-a", secretA);
    api.clearRequests();

    attention("agent-1", "finished");
    EXPECT_EQ(sendsUpToMarker(), std::vector<std::string>{"agent-1"}) << "nobody is present";

    // Phone A holds the registration but phone B is the one looking: presence on one phone holds
    // back the push to another.
    heartbeat("phone-b", true, "agent-1");
    attention("agent-1", "permission");
    EXPECT_TRUE(sendsUpToMarker().empty()) << "phone B looks at the agent";

    heartbeat("phone-b", true, "agent-2");
    // Makes the next event the front entry; the marker event that sendsUpToMarker() emits lands
    // behind it.
    notices.clear();
    attention("agent-1", "finished");
    EXPECT_TRUE(sendsUpToMarker().empty()) << "phone B shows the notice in the app";
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.front(),
              (std::map<std::string, bool>{{"phone-a", false}, {"phone-b", true}}));

    // Nobody is present, as in the first step that did push, so the reason is what stops this one.
    heartbeat("phone-b", false);
    attention("agent-1", "idle");
    EXPECT_TRUE(sendsUpToMarker().empty()) << "a reason nobody is told of";
}

TEST_F(RuntimeExtensionsTest, TheSendCarriesTheRegistrationTheReasonTheServerAndTheAgent) {
    registerPush("phone-a", secretA);
    // The registration left its own configure request, which front() would otherwise return in
    // place of the send.
    api.clearRequests();
    attention("codex-local:thread-1", "finished");
    ASSERT_TRUE(spinUntil([&] { return !api.requests().empty(); }));
    EXPECT_EQ(api.requests().front().path, u"/push/v1/send"_s);
    // The whole object is compared, so a further field sent to the push API would fail, and the
    // agent id must arrive unchanged with its colon.
    EXPECT_EQ(platform::parseJsonObject(api.requests().front().body.toStdString()),
              (Map{{"secret", secretA},
                   {"reason", "finished"},
                   {"serverId", "server-1"},
                   {"agentId", "codex-local:thread-1"}}));
}

TEST_F(RuntimeExtensionsTest, WithoutAServerIdNoPushGoesOut) {
    // Closed before its successor is made, since both are built over the same data folder and
    // session service.
    await(hub->close());
    hub = makeHub("");
    registerPush("phone-a", secretA);
    api.clearRequests();
    attention("agent-1", "finished");
    // A configure queued behind any send proves the chain ran out.
    registerPush("phone-a", secretA);
    // Looks at sends alone, because the second registration leaves a configure request in the
    // record.
    EXPECT_TRUE(sentAgents().empty());
}

TEST_F(RuntimeExtensionsTest, ClosingAClientForgetsItsPresence) {
    heartbeat("phone-b", true, "agent-1");
    // Phone B already shows this agent, so the plan has neither an in-app notice nor a push.
    EXPECT_EQ(hub->notificationPlan("agent-1", "finished"), pushOnly(false));
    await(hub->closeClient("phone-b"));
    EXPECT_EQ(hub->notificationPlan("agent-1", "finished"), pushOnly(true));
    // Closing the client changed who is present, not which reasons are announced.
    EXPECT_EQ(hub->notificationPlan("agent-1", "idle"), pushOnly(false));
}

TEST_F(RuntimeExtensionsTest, RequestsOfTheExtensionsAndWhatIsNotTheirs) {
    EXPECT_EQ(handle("client_heartbeat", Map{{"lastActivityAt", "not a time"}}), Map())
        << "an ignored heartbeat is still answered";
    EXPECT_EQ(handle("file_explorer_request", Map{{"path", "a.txt"}}),
              (Map{{"file", nullptr}, {"error", "file_unavailable"}}));
    // Left unanswered and not refused, so that another handler can take the message.
    EXPECT_EQ(handle("something_else", Map()), std::nullopt);

    EXPECT_EQ(testing_support::failureCode([&] {
                  handle("file.upload.request", Map{{"requestId", 7}});
              }),
              "invalid_attachment");
    const Map begin{{"requestId", "upload-1"},
                    {"fileName", "notes.txt"},
                    {"mimeType", "text/plain"},
                    {"size", 5},
                    {"modifiedAt", "2026-01-01T00:00:00Z"}};
    EXPECT_EQ(handle("file.upload.request", begin), (Map{{"pending", true}}));
    // The same request id while its first begin is still pending. begin is const and copied into
    // each call, so both messages are identical.
    EXPECT_EQ(testing_support::failureCode([&] { handle("file.upload.request", begin); }),
              "attachment_busy")
        << "the begin's own codes reach the phone";
}

TEST_F(RuntimeExtensionsTest, ThePushProviderAnswersItsVersionWithTheStatus) {
    const Map invalid{{"pushVersion", 1}, {"status", "invalid"}};
    // The 13 units are the text around the secret, 11 before it and 2 after, so 4,083 letters make
    // exactly 4,096; the assertion below confirms it.
    const std::string padded = R"({"secret":")" + std::string(4096 - 13, 'x') + R"("})";
    ASSERT_EQ(platform::utf16Length(padded), 4096u);
    const std::string over = R"({"secret":")" + std::string(4097 - 13, 'x') + R"("})";

    EXPECT_EQ(provider(json::array{"pelvaro-apns"}, json::value(padded)), invalid)
        << "a wrong secret";
    // The secret was refused before anything was sent to the push API.
    EXPECT_EQ(api.requests().size(), 0u);
    EXPECT_EQ(provider(json::array{"pelvaro-apns"}, json::value(over)), invalid) << "4,097 units";
    EXPECT_EQ(provider(json::array{"pelvaro-apns"}, "[1]"), invalid) << "not an object";
    EXPECT_EQ(provider(json::array{"pelvaro-apns"}, Map{{"secret", secretA}}), invalid)
        << "a query that is not text";

    // With no provider of theirs named in a list, the extensions leave the request unanswered;
    // "invalid" is for a bad query to the push provider.
    EXPECT_EQ(provider(Map{{"0", "pelvaro-apns"}}, "{}"), std::nullopt) << "not a list";
    EXPECT_EQ(provider(json::array{"codex-local", 7}, "{}"), std::nullopt) << "nobody served";

    api.queue(PushApiAnswer::status("pending", std::string(64, 'e')));
    // The three event flags are left out, and the query is still accepted and sent on.
    const Map pending{{"secret", secretA},
                      {"enabled", true},
                      {"token", "ab12ab12ab12ab12ab12ab12ab12ab12"},
                      {"environment", "development"}};
    // The push provider is found behind another name in the list, and the enrollment is passed on
    // beside the version and status.
    EXPECT_EQ(
        provider(json::array{"other", "pelvaro-apns"}, json::value(platform::dumpJson(pending))),
        (Map{{"pushVersion", 1}, {"status", "pending"}, {"enrollment", std::string(64, 'e')}}));
}

TEST_F(RuntimeExtensionsTest, RevokingADeviceRevokesItsRegistrationsAtThePushApi) {
    registerPush("phone-a", secretA);
    api.clearRequests();
    // devices still lists phone A, so it is this call that ends the registration and not a lost
    // authorization. The revoke request is already recorded when it returns.
    await(hub->revokeClient("phone-a", "device-a"));
    ASSERT_EQ(api.requests().size(), 1u);
    EXPECT_EQ(api.requests().front().path, u"/push/v1/revoke"_s);
    EXPECT_EQ(platform::parseJsonObject(api.requests().front().body.toStdString()),
              (Map{{"secret", secretA}}));

    const std::string secretB(64, 'b');
    registerPush("phone-b", secretB);
    api.clearRequests();
    attention("agent-1", "finished");
    EXPECT_EQ(sendsUpToMarker(), std::vector<std::string>{"agent-1"});
    // Emitted by hand and not through sendsUpToMarker(), which would clear the requests whose
    // secrets are checked below.
    attention("agent-2", "finished");
    attention("marker", "error");
    ASSERT_TRUE(spinUntil([&] { return sentAgents().size() == 2; }));
    for (const auto& request : api.requests())
        EXPECT_EQ(platform::parseJsonObject(request.body.toStdString()).at("secret"),
                  json::value(secretB))
            << "phone A's registration is gone";
}

TEST_F(RuntimeExtensionsTest, AfterCloseEveryRequestFailsAndNoticesStayOff) {
    // Visible and looking at no agent: with the hub open, phone B would be the one to show an
    // in-app notice.
    heartbeat("phone-b", true);
    await(hub->close());
    // A second close must do no harm; TearDown closes the hub once more after this test.
    await(hub->close());
    // Even "anything" fails now, though an open hub leaves a type it does not know unanswered.
    for (const char* type : {"client_heartbeat", "file.upload.request",
                             "fetch_recent_provider_sessions_request", "anything"}) {
        EXPECT_EQ(testing_support::failureCode([&] { handle(type, Map()); }), "runtime_closed")
            << type;
    }
    notices.clear();
    attention("agent-1", "finished");
    ASSERT_TRUE(spinUntil([&] { return !notices.empty(); }));
    // A closed hub still makes a copy for each phone, with the notice switched off, so the event
    // itself is not lost to them.
    EXPECT_EQ(notices.front(),
              (std::map<std::string, bool>{{"phone-a", false}, {"phone-b", false}}));
    EXPECT_TRUE(api.requests().empty());
}

} // namespace
