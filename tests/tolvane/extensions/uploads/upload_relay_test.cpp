// Uploads from the phone simulator through the relay stand-in and the relay host, into the
// store, as the runtime wires them.
#include "testing/phone/phone_sim.h"
#include "testing/phone/upload_desktop.h"
#include "testing/relay/relay_standin.h"
#include "testing/test_main/await.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace std::chrono_literals;
using testing_phone::PhoneError;
using testing_phone::PhoneSimulator;
using testing_support::await;
namespace json = platform::json;

// The eight-byte PNG signature and then filler, 700,008 bytes in all. The signature is what lets
// these bytes be kept as image/png; filler alone is refused at the finish, as a later test shows.
const QByteArray pngBytes = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(700'000, 'p');

// One phone paired with one desktop over a relay, all in this process. The members' order matters:
// they are destroyed in reverse, so the relay outlives both ends and the temporary folder is
// removed last, after the desktop that writes into it.
class UploadRelayTest : public ::testing::Test {
protected:
    // Each step needs the one before: the desktop is given the endpoint of a relay that already
    // listens, and the phone pairs from the offer of a started desktop.
    void SetUp() override {
        ASSERT_TRUE(m_root.isValid());
        m_relay.listen();
        m_desktop = await(testing_phone::UploadDesktop::create(m_relay.endpoint(), dataFolder()));
        await(m_desktop->start());
        testing_phone::PhoneOptions options;
        // The store knows uploads by client, so validateAttachments must be called with this same
        // id.
        options.clientId = "phone";
        options.timeout = 5s;
        m_phone = std::make_unique<PhoneSimulator>(m_desktop->offer(), options);
        await(m_phone->pair());
    }
    void TearDown() override {
        m_phone.reset();
        // TearDown also runs when SetUp stopped at its assertion, and then there is no desktop to
        // close.
        if (m_desktop)
            await(m_desktop->close());
    }

    QString dataFolder() const { return m_root.filePath(QStringLiteral("data")); }
    // A folder that does not exist yet lists as empty too, so an empty result alone does not prove
    // that an upload was ever begun.
    QStringList uploadFolders() const {
        return QDir(QDir(dataFolder()).filePath(QStringLiteral("uploads")))
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    }
    // Turns the outcome into a string to compare: the phone's error code, or "ok". An exception of
    // another type passes through and fails the test.
    std::string uploadCode(testing_phone::PhoneUpload upload) {
        try {
            await(m_phone->upload(std::move(upload)));
        } catch (const PhoneError& error) {
            return error.code();
        }
        return "ok";
    }

    QTemporaryDir m_root;
    testing_relay::RelayStandIn m_relay;
    std::shared_ptr<testing_phone::UploadDesktop> m_desktop;
    std::unique_ptr<PhoneSimulator> m_phone;
};

TEST_F(UploadRelayTest, APhoneUploadsAFileInFramesAndNamesItInAMessage) {
    auto upload = testing_phone::uploadOf("screen.png", "image/png", pngBytes);
    // Neither the file nor the window is a whole number of frames: 700,008 bytes make ten full
    // frames and a last one of 44,648, and the window has room for one full frame but not for two
    // (131,072 bytes).
    upload.frameBytes = 65'536;
    upload.window = 100'000;
    const json::object file = await(m_phone->upload(upload));
    EXPECT_EQ(file.at("type"), "uploaded_file");
    EXPECT_EQ(file.at("size"), pngBytes.size());
    QFile stored(QString::fromStdString(std::string(file.at("path").as_string())));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), pngBytes);

    const json::array expanded =
        await(m_desktop->store().validateAttachments("phone", json::array{file}));
    EXPECT_EQ(expanded.at(0).at("mime"), "image/png");
    EXPECT_TRUE(m_phone->violations().empty());
}

// The phone-sim program, as a person drives it: one input line per upload, one result line each.
TEST_F(UploadRelayTest, ThePhoneSimProgramUploadsFilesItIsToldOf) {
    const QString image = m_root.filePath(QStringLiteral("shot.png"));
    QFile file(image);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(pngBytes);
    file.close();
    const std::string path = image.toStdString();
    QProcess program;
    // The program pairs as a second client with its own id, beside the fixture's phone, which
    // stays connected.
    program.start(QStringLiteral(PELVARO_PHONE_SIM_PATH),
                  {QStringLiteral("--relay"), m_relay.baseUrl().toString(),
                   QStringLiteral("--client-id"), QStringLiteral("cli-phone"),
                   QString::fromStdString(m_desktop->pairingLink())});
    ASSERT_TRUE(program.waitForStarted(5000));
    // Both lines name the same PNG; the second declares it as text, so exactly that one has to
    // fail.
    program.write(QByteArray::fromStdString(
        R"({"type":"upload","path":")" + path + R"(","mimeType":"image/png"})" + "\n" +
        R"({"type":"upload","path":")" + path + R"(","mimeType":"text/plain"})" + "\n"));
    // The end of its input tells the program that no more uploads follow.
    program.closeWriteChannel();
    // Polled, because waitForFinished would block this thread while the program needs the relay
    // and the desktop that live in this process.
    ASSERT_TRUE(
        testing_support::spinUntil([&] { return program.state() == QProcess::NotRunning; }, 30s));
    // A refused upload is a result like the other, so the exit code is still 0.
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();

    std::vector<json::object> results;
    for (const QByteArray& line : program.readAllStandardOutput().split('\n'))
        if (!line.isEmpty()) {
            json::object message = platform::parseJsonObject(line.toStdString());
            if (message.at("type") == "upload_result")
                results.push_back(std::move(message));
        }
    ASSERT_EQ(results.size(), 2u);
    // Picks a result by whether it holds an error, so the two may arrive in either order.
    const auto byType = [&](bool failed) {
        return *std::find_if(results.begin(), results.end(), [&](const json::object& result) {
            return result.contains("error") == failed;
        });
    };
    const json::object uploaded = byType(false);
    EXPECT_EQ(uploaded.at("file").at("type"), "uploaded_file") << platform::dumpJson(uploaded);
    QFile stored(QString::fromStdString(std::string(uploaded.at("file").at("path").as_string())));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), pngBytes);
    EXPECT_EQ(byType(true).at("error"), "attachment_type_mismatch");
}

TEST_F(UploadRelayTest, FailedUploadsAreAnsweredAndTheConnectionStays) {
    EXPECT_EQ(uploadCode(testing_phone::uploadOf("notes.pdf", "application/pdf", "x")),
              "attachment_type_mismatch")
        << "the begin's own rpc_error";
    // The declared type is acceptable here, so the begin passes; only the bytes, which lack the
    // PNG signature, give it away at the end.
    EXPECT_EQ(uploadCode(testing_phone::uploadOf("a.png", "image/png", QByteArray(100, 'j'))),
              "attachment_type_mismatch")
        << "the finish's file.upload.response";
    EXPECT_TRUE(m_phone->isOpen());
    EXPECT_TRUE(uploadFolders().isEmpty());
    // Goes over the same connection, which shows that the two refusals left it usable.
    EXPECT_EQ(uploadCode(testing_phone::uploadOf("a.txt", "text/plain", "fine")), "ok");
}

TEST_F(UploadRelayTest, AStartHeaderMayCarryMembersNestedDeepAndTheUploadGoesOn) {
    auto upload = testing_phone::uploadOf("a.png", "image/png", pngBytes.left(100));
    // Far deeper than a header is kept: the levels past its depth are read as null, and the frame
    // is still accepted.
    const std::string nested = std::string(50, '[') + std::string(50, ']');
    upload.headerExtras["client"] = json::object{{"build", platform::parseJson(nested)}};
    EXPECT_EQ(uploadCode(upload), "ok");
    EXPECT_TRUE(m_phone->isOpen());
}

TEST_F(UploadRelayTest, AMalformedFrameClosesThePhonesConnectionAndItsUploadGoes) {
    // Sent by hand, frame by frame, since upload() would end with a well-formed finish. The begin,
    // the start and the data must all carry the id "u1" to belong to one upload.
    auto upload = testing_phone::uploadOf("a.png", "image/png", pngBytes);
    upload.requestId = "u1";
    json::object begin = testing_phone::uploadBeginMembers(upload);
    begin["type"] = "file.upload.request";
    m_phone->sendMessage(begin);
    m_phone->sendUploadFrame(
        testing_phone::uploadStartFrame("u1", testing_phone::uploadHeader(upload)));
    m_phone->sendUploadFrame(testing_phone::uploadDataFrame("u1", pngBytes.left(1000)));
    // Without this wait the check for an empty folder below could pass before anything had been
    // stored.
    ASSERT_TRUE(testing_support::spinUntil([&] { return uploadFolders().size() == 1; }, 5s));
    // The id's length byte says 2, so the frame should end after "u1"; the extra byte makes it
    // malformed.
    m_phone->sendUploadFrame(testing_phone::uploadFinishFrame("u1") + 'x');
    await(m_phone->closed(), 5s);
    // Polled, as the phone may see the close before the desktop has deleted the folder.
    EXPECT_TRUE(testing_support::spinUntil([&] { return uploadFolders().isEmpty(); }, 5s))
        << "the client's last connection closed, so its open upload is aborted";
    EXPECT_EQ(m_desktop->store().openUploads(), 0u);
}

} // namespace
