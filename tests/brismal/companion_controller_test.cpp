#include "brismal/runtime/companion_controller.h"
#include "brismal/runtime/desktop_texts.h"
#include "marquell/pairing_code.h"
#include "platform/base64.h"
#include "platform/file_lock.h"
#include "testing/test_main/write_file.h"
#include "tests/brismal/desktop_runtime_fixture.h"

#include <QDir>

#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brismal_tests {
namespace {

namespace json = platform::json;
namespace texts = brismal::desktop_texts;
using brismal::CompanionController;
using brismal::DesktopRuntime;
using testing_support::await;
using testing_support::spinFor;
using testing_support::spinUntil;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds retryDelay{100};

class CompanionControllerTest : public DesktopRuntimeFixture {
protected:
    std::shared_ptr<CompanionController>
    makeController(std::chrono::milliseconds delay = retryDelay) {
        auto controller =
            CompanionController::create({.retryDelay = delay, .runtime = runtimeOptions()});
        m_controllers.push_back(controller);
        // Every status the screens would see, in order.
        controller->addListener([this, weak = std::weak_ptr(controller)] {
            if (auto self = weak.lock())
                m_statuses.push_back(self->statusMessage());
        });
        return controller;
    }
    void TearDown() override {
        for (const auto& controller : m_controllers)
            await(controller->shutdown());
        DesktopRuntimeFixture::TearDown();
    }
    std::string serverId() {
        auto reading = store().read(DesktopRuntime::identityKey());
        return json::value_to<std::string>(await(std::move(reading))->at("serverId"));
    }
    bool showsCode(const CompanionController& controller) {
        return !controller.busy() && controller.online() && controller.pairingCode() &&
               controller.statusMessage() == texts::scanToConnect;
    }

    // Starts a restore and lets it run until it reads the pairing code from the store, where it
    // waits until releaseStore: the store file is a FIFO meanwhile, whose opening blocks the
    // store's one lane. Gives the server id.
    QString startUntilTheCodeIsRead(CompanionController& controller) {
        m_relay.setSyncHeld(true);
        m_restoring.emplace(platform::share<void>(controller.restore()));
        const bool built = spinUntil([&] { return controller.runtime().host() != nullptr; });
        EXPECT_TRUE(built);
        const QString id = QString::fromStdString(serverId());
        EXPECT_TRUE(spinUntil([&] { return m_relay.hasControl(id); }));
        const QString parked = storeFile() + QStringLiteral(".parked");
        EXPECT_TRUE(QFile::rename(storeFile(), parked));
        EXPECT_EQ(::mkfifo(QFile::encodeName(storeFile()).constData(), 0600), 0);
        m_blocker.emplace(platform::share<std::optional<json::object>>(store().read("blocker")));
        m_relay.setSyncHeld(false);
        m_relay.sendSync(id);
        // The start is over; the restore now waits for its read of the code.
        EXPECT_TRUE(spinUntil([&] { return !controller.runtime().starting(); }));
        EXPECT_TRUE(controller.runtime().online());
        EXPECT_TRUE(controller.busy());
        return id;
    }
    void releaseStore() {
        // Opening the writing end lets the blocked open through; by then the real file is back.
        // It opens only once the store's worker has come to its open, which on a busy machine
        // may be a while after the read was asked for.
        const QByteArray path = QFile::encodeName(storeFile());
        int writer = -1;
        ASSERT_TRUE(testing_support::waitFor(
            [&] { return (writer = ::open(path.constData(), O_WRONLY | O_NONBLOCK)) >= 0; }));
        ASSERT_TRUE(QFile::remove(storeFile()));
        ASSERT_TRUE(QFile::rename(storeFile() + QStringLiteral(".parked"), storeFile()));
        ::close(writer);
        // The read that held the lane found no file but a FIFO.
        EXPECT_TRUE(spinUntil([&] { return m_blocker->isDone(); }));
        EXPECT_TRUE(m_blocker->failed());
    }

    std::vector<std::shared_ptr<CompanionController>> m_controllers;
    std::vector<std::string> m_statuses;
    std::optional<platform::Future<void>> m_restoring;
    std::optional<platform::Future<std::optional<json::object>>> m_blocker;
};

TEST_F(CompanionControllerTest, ARestoreShowsThePairingCodeAndADisconnectKeepsIt) {
    auto controller = makeController();
    await(controller->restore());
    ASSERT_TRUE(showsCode(*controller));
    const std::string code = *controller->pairingCode();
    EXPECT_TRUE(code.starts_with("quilmar-pair:v1:"));
    EXPECT_EQ(m_statuses, (std::vector<std::string>{"", std::string(texts::scanToConnect)}));

    m_statuses.clear();
    const std::uint64_t before = controller->generation();
    m_relay.dropControl(QString::fromStdString(serverId()));
    ASSERT_TRUE(spinUntil([&] { return !controller->online(); }));
    EXPECT_EQ(controller->statusMessage(), texts::disconnectedRetrying);
    EXPECT_EQ(controller->pairingCode(), code);
    EXPECT_EQ(controller->generation(), before + 1);

    // The host comes back by itself; its online report restores without a start failure.
    ASSERT_TRUE(spinUntil([&] { return showsCode(*controller); }));
    EXPECT_EQ(controller->pairingCode(), code);
    EXPECT_EQ(m_statuses.front(), texts::disconnectedRetrying);
    EXPECT_EQ(m_statuses.back(), texts::scanToConnect);
    for (const std::string& status : m_statuses)
        EXPECT_TRUE(status.empty() || status == texts::disconnectedRetrying ||
                    status == texts::scanToConnect)
            << status;
}

TEST_F(CompanionControllerTest, AFailedStartShowsItsMessageAndIsTriedAgainUntilItWorks) {
    const json::object broken{{"serverId", "server"},
                              {"privateKey", platform::base64Encode(std::string(31, 'k'))}};
    auto writing = store().write(DesktopRuntime::identityKey(), broken);
    await(std::move(writing));

    auto controller = makeController();
    await(controller->restore());
    EXPECT_EQ(controller->statusMessage(), texts::identityUnreadable);
    EXPECT_FALSE(controller->online());
    EXPECT_FALSE(controller->pairingCode());
    // A retry clears the message while it runs, and fails the same way.
    ASSERT_TRUE(spinUntil([&] { return m_statuses.size() >= 6; }));
    EXPECT_EQ(m_statuses[2], "");
    EXPECT_EQ(m_statuses[3], texts::identityUnreadable);

    auto removing = store().remove(DesktopRuntime::identityKey());
    await(std::move(removing));
    ASSERT_TRUE(spinUntil([&] { return showsCode(*controller); }));
}

// A key file that cannot be opened once must not make the next start begin anew: the start
// fails, the store stays, and the retry finds the old identity and the paired phone.
TEST_F(CompanionControllerTest, AKeyThatCannotBeOpenedFailsTheStartAndTheRetryKeepsTheIdentity) {
    auto first = makeController();
    await(first->restore());
    ASSERT_TRUE(showsCode(*first));
    auto* registry = first->runtime().registry();
    auto pairing = registry->authorize("kept-phone", std::nullopt, registry->pairingToken(), "ios");
    const std::string deviceId = await(std::move(pairing)).deviceId;
    const std::string identity = serverId();
    await(first->shutdown());

    const QString key = m_dir.filePath(QStringLiteral("key/data-protection.key"));
    const QString away = m_dir.filePath(QStringLiteral("key-away"));
    ASSERT_TRUE(QFile::rename(key, away));
    ASSERT_TRUE(QFile::link(away, key));
    auto second = makeController();
    await(second->restore());
    EXPECT_EQ(second->statusMessage(), texts::identityUnreadable);
    EXPECT_FALSE(second->pairingCode());
    EXPECT_TRUE(QDir(storeFolder()).entryList({QStringLiteral("*.unreadable-*")}).isEmpty());

    ASSERT_TRUE(QFile::remove(key));
    ASSERT_TRUE(QFile::rename(away, key));
    ASSERT_TRUE(spinUntil([&] { return showsCode(*second); }));
    EXPECT_EQ(serverId(), identity);
    const auto devices = second->devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].deviceId, deviceId);
}

TEST_F(CompanionControllerTest, AStartThatFailsOtherwiseShowsTheGenericText) {
    auto first = makeController();
    await(first->restore());
    ASSERT_TRUE(showsCode(*first));
    // The same data folder is held by the first one.
    auto second = makeController();
    await(second->restore());
    EXPECT_EQ(second->statusMessage(), texts::startFailed);
    EXPECT_FALSE(second->online());
    EXPECT_TRUE(showsCode(*first));
}

// The status line says only that the start failed; the log says what the person must mend.
TEST_F(CompanionControllerTest, AStartRefusedByTheSessionStoreLogsWhyAndWorksOnceItIsMended) {
    const QString sessions = QDir(acceptanceHome()).filePath(QStringLiteral("sessions.json"));
    const QString lockFile = QDir(acceptanceHome()).filePath(QStringLiteral("runtime.lock"));
    const QByteArray damaged = R"({"version":1,"agents":[{"id":"a"})";
    const struct {
        const char* name;
        std::function<std::function<void()>()> refuse; // gives the mend
        std::vector<std::string> logged;
    } cases[] = {
        {"damaged sessions.json",
         [&]() -> std::function<void()> {
             testing_support::writeFile(sessions, damaged);
             return [&] { EXPECT_TRUE(QFile::remove(sessions)); };
         },
         {sessions.toStdString(), "the JSON text ends early", "the file was left untouched"}},
        {"runtime.lock held by another program",
         [&]() -> std::function<void()> {
             auto held = std::shared_ptr(platform::tryLockFile(lockFile));
             EXPECT_TRUE(held);
             return [held] { held->release(); };
         },
         {"runtime_home_in_use"}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        ASSERT_TRUE(QDir().mkpath(acceptanceHome()));
        const std::function<void()> mend = each.refuse();
        CapturedLog log;
        auto controller = makeController();
        await(controller->restore());
        EXPECT_EQ(controller->statusMessage(), texts::startFailed);
        EXPECT_FALSE(controller->pairingCode());
        const std::string text = log.text().toStdString();
        EXPECT_NE(text.find("starting the desktop service failed"), std::string::npos) << text;
        for (const std::string& part : each.logged)
            EXPECT_NE(text.find(part), std::string::npos) << text;
        QFile left(sessions);
        if (left.open(QIODevice::ReadOnly)) {
            EXPECT_EQ(left.readAll(), damaged);
        }
        mend();
        ASSERT_TRUE(spinUntil([&] { return showsCode(*controller); }));
        await(controller->shutdown());
    }
}

TEST_F(CompanionControllerTest, RefreshingPairingWorksOnlyOnlineAndGivesANewCode) {
    auto controller = makeController();
    await(controller->refreshPairing());
    EXPECT_TRUE(m_statuses.empty());
    EXPECT_FALSE(controller->pairingCode());

    await(controller->restore());
    ASSERT_TRUE(showsCode(*controller));
    const std::string code = *controller->pairingCode();
    await(controller->refreshPairing());
    ASSERT_TRUE(showsCode(*controller));
    EXPECT_NE(*controller->pairingCode(), code);

    // While busy (the code is cleared meanwhile), neither a refresh nor a restore starts.
    auto refreshing = platform::share<void>(controller->refreshPairing());
    EXPECT_TRUE(controller->busy());
    EXPECT_FALSE(controller->pairingCode());
    const auto statuses = m_statuses.size();
    await(controller->refreshPairing());
    await(controller->restore());
    EXPECT_EQ(m_statuses.size(), statuses);
    await(refreshing);
    EXPECT_TRUE(showsCode(*controller));
}

TEST_F(CompanionControllerTest, AFailedRefreshLeavesNoCodeUntilTheNextRestore) {
    auto controller = makeController();
    await(controller->restore());
    ASSERT_TRUE(showsCode(*controller));
    const std::string code = *controller->pairingCode();

    // The store cannot be written while a file stands where its folder was.
    const QString away = storeFolder() + QStringLiteral(".away");
    ASSERT_TRUE(QDir().rename(storeFolder(), away));
    {
        QFile blocker(storeFolder());
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    await(controller->refreshPairing());
    EXPECT_FALSE(controller->pairingCode());
    EXPECT_EQ(controller->statusMessage(), texts::pairingCodeFailed);
    EXPECT_TRUE(controller->online());
    EXPECT_FALSE(controller->busy());
    spinFor(retryDelay * 3);
    EXPECT_FALSE(controller->pairingCode()) << "no retry after a failed refresh";

    ASSERT_TRUE(QFile::remove(storeFolder()));
    ASSERT_TRUE(QDir().rename(away, storeFolder()));
    await(controller->restore());
    ASSERT_TRUE(showsCode(*controller));
    EXPECT_EQ(*controller->pairingCode(), code) << "the link was not renewed";
}

// A phone that scans the code shown must meet the token the registry holds now.
TEST_F(CompanionControllerTest, TheCodeShownFollowsEveryRenewalOfThePairingToken) {
    auto controller = makeController();
    await(controller->restore());
    ASSERT_TRUE(showsCode(*controller));
    auto* registry = controller->runtime().registry();
    const auto pairsWith = [&](const std::string& code) {
        return marquell::PairingCode::decode(code) == controller->runtime().host()->pairingUrl();
    };
    auto pairing =
        registry->authorize("revoked-phone", std::nullopt, registry->pairingToken(), "android");
    const std::string deviceId = await(std::move(pairing)).deviceId;
    const std::string first = *controller->pairingCode();
    ASSERT_TRUE(pairsWith(first));

    // Revoked from the device dialog.
    EXPECT_TRUE(await(controller->revokeDevice(deviceId)));
    ASSERT_TRUE(
        spinUntil([&] { return showsCode(*controller) && controller->pairingCode() != first; }));
    const std::string second = *controller->pairingCode();
    EXPECT_TRUE(pairsWith(second));

    // Renewed by someone else than the controller.
    auto renewing = registry->refreshPairing();
    await(std::move(renewing));
    ASSERT_TRUE(
        spinUntil([&] { return showsCode(*controller) && controller->pairingCode() != second; }));
    EXPECT_TRUE(pairsWith(*controller->pairingCode()));
}

// A renewal while a restore reads the code: the restore's code is for the old link.
TEST_F(CompanionControllerTest, ARenewalDuringARestoreEndsWithTheRenewedCode) {
    auto controller = makeController();
    startUntilTheCodeIsRead(*controller);
    const std::string oldLink = controller->runtime().host()->pairingUrl();
    // Its save waits behind the restore's read of the code.
    auto renewing = platform::share<void>(controller->runtime().registry()->refreshPairing());
    releaseStore();
    await(renewing);
    await(*m_restoring);
    ASSERT_TRUE(spinUntil([&] { return showsCode(*controller); }));
    const std::string link = marquell::PairingCode::decode(*controller->pairingCode());
    EXPECT_NE(link, oldLink);
    EXPECT_EQ(link, controller->runtime().host()->pairingUrl());
}

TEST_F(CompanionControllerTest, OnlineAndOfflineReportsDuringARestoreEndWithTheCodeShown) {
    auto controller = makeController();
    const QString id = startUntilTheCodeIsRead(*controller);
    // The host goes offline while the restore still reads the code: its outcome is stale.
    m_relay.pauseAccepting();
    m_relay.dropControl(id);
    ASSERT_TRUE(
        spinUntil([&] { return controller->statusMessage() == texts::disconnectedRetrying; }));
    ASSERT_TRUE(controller->busy());
    releaseStore();
    await(*m_restoring);
    EXPECT_FALSE(controller->online());
    EXPECT_FALSE(controller->pairingCode());
    EXPECT_EQ(controller->statusMessage(), texts::disconnectedRetrying);

    m_relay.resumeAccepting();
    ASSERT_TRUE(spinUntil([&] { return showsCode(*controller); }));
}

// The host came back online while the restore was busy, and the retry armed by the disconnect
// has not come (it may have fired while busy): the end of the restore looks again.
TEST_F(CompanionControllerTest, AHostBackOnlineDuringARestoreIsFoundWhenTheRestoreEnds) {
    auto controller = makeController(std::chrono::hours(1));
    const QString id = startUntilTheCodeIsRead(*controller);
    m_relay.dropControl(id);
    ASSERT_TRUE(
        spinUntil([&] { return controller->statusMessage() == texts::disconnectedRetrying; }));
    // Its online report arrives while busy and does nothing.
    ASSERT_TRUE(spinUntil([&] { return controller->runtime().online(); }));
    ASSERT_TRUE(controller->busy());
    releaseStore();
    await(*m_restoring);
    ASSERT_TRUE(spinUntil([&] { return showsCode(*controller); }));
}

TEST_F(CompanionControllerTest, ShutdownStopsTheRuntimeOnceAndSilencesTheController) {
    auto controller = makeController();
    await(controller->restore());
    ASSERT_TRUE(showsCode(*controller));
    const auto statuses = m_statuses.size();
    auto stopping = controller->shutdown();
    EXPECT_TRUE(stopping.sameAs(controller->shutdown()));
    controller->dispose();
    controller->dispose();
    await(stopping);
    EXPECT_TRUE(controller->runtime().closed());
    EXPECT_FALSE(await(controller->revokeDevice("any")));
    await(controller->restore());
    await(controller->refreshPairing());
    EXPECT_EQ(m_statuses.size(), statuses);
    EXPECT_FALSE(controller->runtime().online());
}

} // namespace
} // namespace brismal_tests
