// The runtime extensions end to end: phones on the relay stand-in upload attachments in binary
// frames, report their presence and register for push; the desktop runs the real Codex CLI
// against the loopback model server and pushes through the loopback HTTPS push API stand-in.
#include "platform/data_protection.h"
#include "testing/desktop/desktop_harness.h"
#include "testing/model_server/codex_home.h"
#include "testing/model_server/model_server.h"
#include "testing/phone/phone_sim.h"
#include "testing/push_api/push_api_standin.h"
#include "testing/real_codex/real_codex.h"
#include "testing/relay/relay_standin.h"
#include "testing/test_main/await.h"
#include "testing/test_tls/test_tls.h"
#include "tests/e2e/e2e_desktop_fixture.h"
#include "tolvane/codex/process_codex_rpc.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace std::chrono_literals;
using testing_e2e::pixelPng;
using testing_e2e::suiteTls;
using testing_phone::PhoneError;
using testing_phone::PhoneSimulator;
using testing_support::await;
using testing_support::spinUntil;
namespace json = platform::json;
using Map = json::object;

namespace {

// UTC time with milliseconds, which Qt ends with a `Z`, so the desktop reads the same instant in
// whatever time zone the tests run.
std::string nowText() {
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
}

// A registration that wants notice of completion, action and failure. Only the secret varies
// between tests; the token is a fixed run of 64 characters, so registering again with the same
// secret sends an identical query.
Map pushQuery(const std::string& secret) {
    return {{"secret", secret},
            {"enabled", true},
            {"token", std::string(64, 'c')},
            {"environment", "development"},
            {"completion", true},
            {"action", true},
            {"failure", true}};
}

class ExtensionsE2ETest : public testing_e2e::E2EDesktopFixture {
protected:
    ExtensionsE2ETest()
        : m_pushApi(suiteTls().server(true)) {}

    // The key folder variable is changed before the base class sets up, so that whatever it starts
    // already finds the temporary folder and not the one of the user running the tests.
    void SetUp() override {
        m_keys = homesFolder("e2e-keys-XXXXXX");
        ASSERT_TRUE(m_keys->isValid());
        // Kept for `TearDown`, because the environment belongs to the whole process and the next
        // test would inherit the change.
        m_savedKeyFolder = qgetenv(platform::protectionKeyFolderVariable);
        qputenv(platform::protectionKeyFolderVariable,
                (m_keys->path() + QStringLiteral("/keys")).toLocal8Bit());
        E2EDesktopFixture::SetUp();
    }

    void configureDesktop(testing_desktop::DesktopHarnessOptions& desktop) override {
        desktop.runtime.extensions.push.transportOptions.endpoints = m_pushApi.endpoints();
        desktop.runtime.extensions.push.transportOptions.tls = suiteTls().trusting();
        desktop.runtime.extensions.push.transportOptions.connectTimeout = 5s;
        desktop.runtime.extensions.push.transportOptions.exchangeTimeout = 5s;
    }

    // The reverse of `SetUp`: the base class takes its parts down while the variable still names
    // the temporary folder, and only then does the old value return.
    void TearDown() override {
        E2EDesktopFixture::TearDown();
        qputenv(platform::protectionKeyFolderVariable, m_savedKeyFolder);
    }

    // An agent of a registered project, made by a phone as the app makes one.
    std::string createAgent(PhoneSimulator& phone, const QString& name) {
        const QString folder = project(name);
        // Registered in process and awaited first, so that the folder is already a project when
        // the phone names it as the agent's `cwd`.
        await(m_desktop->service().registerProject(folder), 30s);
        const Map created =
            request(phone, "agent.create.request",
                    Map{{"config", Map{{"provider", "codex"}, {"cwd", folder.toStdString()}}}});
        return std::string(created.at("agent").at("id").as_string());
    }

    // Push registration has no message of its own here: it travels as a provider sessions request
    // whose provider is `pelvaro-apns`, and the registration itself is JSON text inside the
    // `query` string, not a nested object.
    Map registerPush(PhoneSimulator& phone, const std::string& secret) {
        return request(phone, "fetch_recent_provider_sessions_request",
                       Map{{"providers", json::array{"pelvaro-apns"}},
                           {"query", platform::dumpJson(pushQuery(secret))}});
    }

    // Reports presence and waits for the empty answer, so the desktop has handled it before the
    // test's next step. Without a focused agent the member is left out altogether, not sent as
    // null.
    void heartbeat(PhoneSimulator& phone, bool visible,
                   std::optional<std::string> focused = std::nullopt) {
        Map message{{"appVisible", visible}, {"lastActivityAt", nowText()}};
        if (focused)
            message["focusedAgentId"] = *focused;
        EXPECT_EQ(request(phone, "client_heartbeat", std::move(message)), Map());
    }

    // Sends a message and waits until every paired phone heard that the agent needs attention:
    // each one's `shouldNotify`, in the order the phones were paired.
    std::vector<bool> runTurn(PhoneSimulator& sender, const std::string& agentId) {
        // The answer says only that the message was accepted; the turn is still to run, and its
        // end is heard below as an event.
        const Map sent = request(sender, "send_agent_message_request",
                                 Map{{"agentId", agentId}, {"text", "Say something"}});
        EXPECT_EQ(sent.at("accepted"), true);
        std::vector<bool> told;
        // The phones are read one after another, and one matching event is taken from each. A
        // second turn of the same agent therefore does not read the notice of the first, and the
        // result has one entry per phone: two paired phones give `{first, second}`.
        for (const auto& watcher : m_phones) {
            for (;;) {
                const Map event = await(watcher->nextEvent("agent_attention_required"), 90s);
                const Map& payload = event.at("payload").as_object();
                // Attention events of other agents are dropped and the wait starts afresh, so the
                // 90 s bound one event, not the whole loop.
                if (payload.at("agentId") != json::value(agentId))
                    continue;
                told.push_back(payload.at("shouldNotify").as_bool());
                break;
            }
        }
        return told;
    }

    // The sends the push API received. A configure of `phone` is queued on the registrations'
    // chain behind every send started before it, so its answer means they have all run.
    std::size_t sendsSoFar(PhoneSimulator& phone, const std::string& secret) {
        // The secret must be the one the phone registered before, so that this repeats its
        // registration and does not add another one.
        EXPECT_EQ(registerPush(phone, secret).at("status"), "ready");
        std::size_t sends = 0;
        // Counted by path, since the registration just made may have left requests of its own. The
        // count starts at the last `clearRequests`.
        for (const auto& entry : m_pushApi.requests())
            sends += entry.path == QStringLiteral("/push/v1/send") ? 1 : 0;
        return sends;
    }

    // Hidden and system entries are listed too, so a leftover temporary file would show. A missing
    // folder gives an empty list as well: the tests ask that nothing remains, not that the folder
    // exists.
    QStringList uploadFolders() const {
        return QDir(QDir(m_data->path()).filePath(QStringLiteral("uploads")))
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    }

    testing_push_api::PushApiStandIn m_pushApi;
    // Owned by the fixture so that the folder lasts through `TearDown`, where the desktop may
    // still use its keys.
    std::unique_ptr<QTemporaryDir> m_keys;
    QByteArray m_savedKeyFolder;
};

} // namespace

TEST_F(ExtensionsE2ETest, UploadedAttachmentsReachTheModelAndAreReleasedOnceSent) {
    // Queued before any message is sent, so the model server has its answer ready when the turn
    // asks for it.
    m_models.replyText(QStringLiteral("Seen both."));
    PhoneSimulator& first = pairedPhone("phone-one");
    const std::string agentId = createAgent(first, QStringLiteral("attached"));

    const Map image =
        await(first.upload(testing_phone::uploadOf("pixel.png", "image/png", pixelPng())), 30s);
    const QByteArray notes = "Release notes: the hub ships today.";
    const Map text =
        await(first.upload(testing_phone::uploadOf("notes.txt", "text/plain", notes)), 30s);
    EXPECT_EQ(image.at("type"), "uploaded_file");
    EXPECT_EQ(text.at("mimeType"), "text/plain");
    // One entry per upload: both files wait on disk until a message takes them.
    EXPECT_EQ(uploadFolders().size(), 2);

    // The two upload answers go back unchanged as the attachments, which is how the message refers
    // to files the desktop already holds.
    const Map sent = request(first, "send_agent_message_request",
                             Map{{"agentId", agentId},
                                 {"text", "Look at these"},
                                 {"attachments", json::array{image, text}}});
    EXPECT_EQ(sent.at("accepted"), true) << platform::dumpJson(sent);
    EXPECT_TRUE(uploadFolders().isEmpty()) << "an accepted message releases its uploads";

    // Acceptance comes before the model is asked, so the request has to be waited for. By then the
    // upload folder is empty, as checked above, so the contents below show that the message kept
    // what it needed.
    ASSERT_TRUE(spinUntil([&] { return !m_models.modelRequests().empty(); }, 60s));
    const QByteArray body = m_models.modelRequests().back()->body;
    EXPECT_TRUE(body.contains("data:image/png;base64,")) << body.left(2000).toStdString();
    EXPECT_TRUE(body.contains(pixelPng().toBase64())) << "the image itself";
    // The body is raw JSON, where a line break is the two characters backslash and n; hence the
    // doubled backslash. The notes are plain ASCII without quotes, so they appear in it unescaped.
    EXPECT_TRUE(body.contains("notes.txt\\n" + notes)) << "the text file, named";
    EXPECT_TRUE(body.contains("Look at these"));
    EXPECT_TRUE(first.violations().empty());
}

TEST_F(ExtensionsE2ETest, AnInvisiblePhoneGetsExactlyOnePushWhenTheAgentFinishes) {
    PhoneSimulator& first = pairedPhone("phone-one");
    const std::string secret(64, 'a');
    EXPECT_EQ(registerPush(first, secret), (Map{{"pushVersion", 1}, {"status", "ready"}}));
    heartbeat(first, false);
    const std::string agentId = createAgent(first, QStringLiteral("pushed"));
    // Drops what the registration sent, so that the first request seen below is the push itself.
    m_pushApi.clearRequests();

    EXPECT_EQ(runTurn(first, agentId), std::vector<bool>{false})
        << "an invisible phone shows no notice";
    // The notice to the phone and the push are separate deliveries; hearing the one does not mean
    // the other has arrived.
    ASSERT_TRUE(spinUntil([&] { return !m_pushApi.requests().empty(); }, 20s));
    const auto& push = m_pushApi.requests().front();
    EXPECT_EQ(push.path, QStringLiteral("/push/v1/send"));
    const Map body = platform::parseJsonObject(push.body.toStdString());
    EXPECT_EQ(body.at("secret"), json::value(secret));
    EXPECT_EQ(body.at("reason"), "finished");
    EXPECT_EQ(body.at("agentId"), json::value(agentId));
    EXPECT_EQ(body.at("serverId"), json::value(m_desktop->serverId()));
    // The wait above ends at the first request and could not see a second one. This count is taken
    // once the queued sends have run, so it shows that there was exactly one.
    EXPECT_EQ(sendsSoFar(first, secret), 1u);
}

TEST_F(ExtensionsE2ETest, APhoneLookingAtTheAgentSilencesNoticeAndPush) {
    PhoneSimulator& away = pairedPhone("phone-away");
    PhoneSimulator& looking = pairedPhone("phone-looking");
    const std::string secret(64, 'b');
    ASSERT_EQ(registerPush(away, secret).at("status"), "ready");
    heartbeat(away, false);
    const std::string agentId = createAgent(away, QStringLiteral("watched"));
    // Visible and focused on this very agent. The other phone is away and registered, the same
    // state that earns a push in the test before, so the missing push below is due to this
    // heartbeat.
    heartbeat(looking, true, agentId);
    m_pushApi.clearRequests();

    EXPECT_EQ(runTurn(away, agentId), (std::vector<bool>{false, false}));
    EXPECT_EQ(sendsSoFar(away, secret), 0u) << "the phone looking at the agent saw it finish";

    // Looking elsewhere, the visible phone gets the notice in the app instead of a push.
    heartbeat(looking, true, "another-agent");
    m_pushApi.clearRequests();
    // In pairing order: the phone that is away hears `false`, the visible one `true`. One visible
    // phone is enough to keep the push from the other.
    EXPECT_EQ(runTurn(away, agentId), (std::vector<bool>{false, true}));
    EXPECT_EQ(sendsSoFar(away, secret), 0u);
}

TEST_F(ExtensionsE2ETest, RevokingADeviceRemovesItsRegistrationsHereAndAtThePushApi) {
    PhoneSimulator& first = pairedPhone("phone-one");
    const std::string secret(64, 'd');
    ASSERT_EQ(registerPush(first, secret).at("status"), "ready");
    const QString file = QDir(m_data->path()).filePath(QStringLiteral("push-subscriptions.json"));
    ASSERT_TRUE(QFile::exists(file));
    // Leaves only what the revocation sends, so that the exact count of one below holds.
    m_pushApi.clearRequests();

    // Devices are revoked by authorization id, while the test knows the client id it paired with;
    // the registry maps one to the other.
    const auto device = m_desktop->registry().authorizationIdForClient("phone-one");
    ASSERT_TRUE(device.has_value());
    EXPECT_TRUE(await(m_desktop->revokeDevice(*device), 20s));
    // Checked without a further wait: the push API has been told by the time the revocation
    // completes.
    ASSERT_EQ(m_pushApi.requests().size(), 1u);
    EXPECT_EQ(m_pushApi.requests().front().path, QStringLiteral("/push/v1/revoke"));
    EXPECT_EQ(platform::parseJsonObject(m_pushApi.requests().front().body.toStdString()),
              (Map{{"secret", secret}}));
    QFile stored(file);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    // The file stays, with an empty list of records; it is not deleted along with its last
    // registration.
    EXPECT_EQ(platform::parseJsonObject(stored.readAll().toStdString()).at("records"),
              json::array());
}

TEST_F(ExtensionsE2ETest, BadUploadsLeaveNothingAndAMalformedFrameClosesOnlyItsPhone) {
    PhoneSimulator& first = pairedPhone("phone-one");
    PhoneSimulator& second = pairedPhone("phone-two");

    try {
        await(first.upload(testing_phone::uploadOf("fake.png", "image/png", "not an image")), 30s);
        // Reached only when the upload succeeds, since a refusal is thrown as a `PhoneError`.
        // Without this line an accepted fake would pass the test.
        ADD_FAILURE() << "text passed for a PNG";
    } catch (const PhoneError& error) {
        EXPECT_EQ(error.code(), "attachment_type_mismatch");
    }
    EXPECT_TRUE(uploadFolders().isEmpty()) << uploadFolders().join(u' ').toStdString();

    // Five bytes of ten, then the finish.
    testing_phone::PhoneUpload shortUpload =
        testing_phone::uploadOf("short.txt", "text/plain", "0123456789");
    shortUpload.requestId = "short-1";
    // The steps of an upload are sent by hand, because the finish has to come too early. The
    // request id `short-1` ties the opening message and the three frames together, and they must
    // go in this order: message, start, data, finish.
    Map begin = testing_phone::uploadBeginMembers(shortUpload);
    begin["type"] = "file.upload.request";
    first.sendMessage(begin);
    first.sendUploadFrame(
        testing_phone::uploadStartFrame("short-1", testing_phone::uploadHeader(shortUpload)));
    first.sendUploadFrame(testing_phone::uploadDataFrame("short-1", QByteArray("01234")));
    first.sendUploadFrame(testing_phone::uploadFinishFrame("short-1"));
    const Map reply = await(first.nextEvent("file.upload.response"), 30s);
    // The header was made for ten bytes and five came. This ends the upload with an error but
    // leaves the connection open, as the next frame needs it.
    EXPECT_EQ(reply.at("payload").at("error"), "attachment_incomplete")
        << platform::dumpJson(reply);
    EXPECT_TRUE(uploadFolders().isEmpty()) << uploadFolders().join(u' ').toStdString();

    // A start frame cut inside its header length.
    first.sendUploadFrame(QByteArray("\x10\x01u\x00", 4));
    await(first.closed(), 20s);
    EXPECT_FALSE(first.isOpen());
    EXPECT_TRUE(second.isOpen());
    // An answered heartbeat shows more than an open socket: the desktop still serves the second
    // phone after closing the first.
    heartbeat(second, true);
    EXPECT_TRUE(second.violations().empty());
}
