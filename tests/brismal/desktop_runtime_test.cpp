#include "brismal/runtime/desktop_runtime.h"
#include "brismal/runtime/desktop_texts.h"
#include "platform/base64.h"
#include "platform/hashes.h"
#include "testing/test_main/captured_log.h"
#include "testing/test_main/write_file.h"
#include "tests/brismal/desktop_runtime_fixture.h"

#include <QFileInfo>

#include <functional>
#include <vector>

namespace brismal_tests {
namespace {

namespace json = platform::json;
namespace texts = brismal::desktop_texts;
using brismal::DesktopRuntime;
using brismal::DesktopRuntimeException;
using testing_support::await;

// The message of a runtime failure, "" for a success, "other: ..." for any other failure.
std::string messageOf(platform::Future<void> future) {
    // The prefix keeps the runtime's own texts apart from failures of the layers below, whose
    // wording these tests do not fix. An expected "other: " therefore also says that the failure
    // was not a DesktopRuntimeException.
    try {
        await(std::move(future));
        return "";
    } catch (const DesktopRuntimeException& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
}

template <typename T> std::string messageOf(QCoro::Task<T> task) {
    // Drops the task's value and keeps its failure. The task goes in as a parameter, not as a
    // capture: a coroutine keeps its parameters in its own frame, while captures would die with
    // the temporary lambda at the end of this expression, perhaps before the coroutine resumes.
    return messageOf(platform::share<void>([](QCoro::Task<T> task) -> QCoro::Task<void> {
        co_await std::move(task);
    }(std::move(task))));
}

// Keeps hold of the runtimes a test makes and stops them before the base fixture is torn down, so
// that none is still running when its relay and store go away. A test that calls
// DesktopRuntime::create itself has to add the result to m_runtimes.
class DesktopRuntimeTest : public DesktopRuntimeFixture {
protected:
    std::shared_ptr<DesktopRuntime> makeRuntime(brismal::DesktopRuntimeCallbacks callbacks = {}) {
        return makeRuntime(std::move(callbacks), runtimeOptions());
    }
    std::shared_ptr<DesktopRuntime> makeRuntime(brismal::DesktopRuntimeCallbacks callbacks,
                                                brismal::DesktopRuntimeOptions options) {
        auto runtime = DesktopRuntime::create(std::move(callbacks), std::move(options));
        m_runtimes.push_back(runtime);
        return runtime;
    }
    void TearDown() override {
        // Stopping a second time is allowed, so tests may stop a runtime themselves. The message
        // is ignored: a failed stop must not keep the others from being stopped.
        for (const auto& runtime : m_runtimes)
            messageOf(runtime->stop());
        DesktopRuntimeFixture::TearDown();
    }
    std::optional<json::object> stored(const std::string& key) {
        auto reading = store().read(key);
        return await(std::move(reading));
    }
    void storeRecord(const std::string& key, const json::object& record) {
        auto writing = store().write(key, record);
        await(std::move(writing));
    }

    // Shared ownership keeps each runtime alive past the test body, until TearDown has stopped it.
    std::vector<std::shared_ptr<DesktopRuntime>> m_runtimes;
};

TEST_F(DesktopRuntimeTest, FirstStartMakesTheIdentityAndRegistryAndALaterRuntimeReadsThem) {
    auto first = makeRuntime();
    EXPECT_EQ(messageOf(first->start()), "");
    EXPECT_TRUE(first->online());
    EXPECT_TRUE(QFileInfo(acceptanceHome()).isDir());

    const std::string key = DesktopRuntime::identityKey();
    // The path is put in lower case before hashing, so the spelling of the acceptance home in
    // capitals or small letters does not change the key. Each home gets its own identity in this
    // way.
    const std::string digest = platform::sha256(acceptanceHome().toLower().toStdString());
    EXPECT_EQ(key, "brismal_vesk_identity_v2_acceptance_" + platform::base64UrlEncode(digest));
    // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character that makes 43 characters
    // without padding.
    EXPECT_EQ(key.size(), std::string("brismal_vesk_identity_v2_acceptance_").size() + 43);
    const auto identity = stored(key);
    ASSERT_TRUE(identity);
    const std::string serverId = json::value_to<std::string>(identity->at("serverId"));
    EXPECT_EQ(serverId.size(), 43u);
    // 32 bytes in padded base64 take 44 characters, the last one an equals sign.
    EXPECT_EQ(json::value_to<std::string>(identity->at("privateKey")).size(), 44u);
    EXPECT_TRUE(stored(key + "_device_access_v1"));
    EXPECT_TRUE(m_relay.hasControl(QString::fromStdString(serverId)));

    const std::string code = await(first->loadPairingCode());
    EXPECT_TRUE(code.starts_with("quilmar-pair:v1:"));
    EXPECT_TRUE(stored(key + "_pairing_presentation_v1"));
    EXPECT_EQ(messageOf(first->stop()), "");
    EXPECT_FALSE(first->online());
    // Stopping is final: a stopped runtime refuses to start, and a restart needs a new object,
    // like the one below.
    EXPECT_EQ(messageOf(first->start()), texts::runtimeClosed);

    // The same identity, registry and pairing link give the same code after a restart.
    auto second = makeRuntime();
    // This works because the first runtime has been stopped; while it ran, it would have held the
    // data folder.
    EXPECT_EQ(messageOf(second->start()), "");
    EXPECT_EQ(stored(key), identity);
    EXPECT_EQ(await(second->loadPairingCode()), code);
    // A refresh puts a new code in place of the old one, and later loads return the new code
    // instead of making another.
    const std::string replaced = await(second->refreshPairingCode());
    EXPECT_NE(replaced, code);
    EXPECT_EQ(await(second->loadPairingCode()), replaced);
}

TEST_F(DesktopRuntimeTest, AcceptanceHomesThatAreNoneOfItsOwnAreRefused) {
    const QString production = DesktopRuntime::productionHome();
    // The fixture points XDG_DATA_HOME into the test's folder, so even the production home lies
    // there and a mistake cannot reach the user's real data.
    EXPECT_EQ(production, m_dir.filePath(QStringLiteral("xdg/Tarnhollow/v2")));
    const struct {
        QString home;
        std::string_view message;
    } cases[] = {
        {QStringLiteral("relative/folder"), texts::acceptanceHomeNotAbsolute},
        {QStringLiteral("/"), texts::acceptanceHomeNotAbsolute},
        {QStringLiteral("//"), texts::acceptanceHomeNotAbsolute},
        {production.toUpper(), texts::acceptanceHomeIsProduction},
        {production + QStringLiteral("/../v2/"), texts::acceptanceHomeIsProduction},
    };
    // The root is absolute in form but refused with the same text as a relative path. The
    // upper-case spelling counts as the production home even where the file system tells the two
    // apart, and "/../v2/" leads back to the same folder once the path is cleaned.
    for (const auto& each : cases) {
        SCOPED_TRACE(each.home.toStdString());
        m_env.set("PELVARO_ACCEPTANCE_HOME", each.home);
        auto runtime = makeRuntime();
        EXPECT_EQ(messageOf(runtime->start()), each.message);
        // The refusal must come before anything is created, or a mistaken setting would already
        // have touched the production home.
        EXPECT_FALSE(QFileInfo(production).exists());
    }
    // Through a link to the production home, too.
    ASSERT_TRUE(QDir().mkpath(production));
    // The link needs an existing target to lead to the production home. The folder is made only
    // now because the loop above requires that it does not exist.
    const QString link = m_dir.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(production, link));
    m_env.set("PELVARO_ACCEPTANCE_HOME", link);
    EXPECT_EQ(messageOf(makeRuntime()->start()), texts::acceptanceHomeIsProduction);

    // A harmless detour is cleaned away, so that the same folder is not taken for another one with
    // its own identity key.
    m_env.set("PELVARO_ACCEPTANCE_HOME", acceptanceHome() + QStringLiteral("/./"));
    EXPECT_EQ(DesktopRuntime::home(), acceptanceHome());
    m_env.unset("PELVARO_ACCEPTANCE_HOME");
    EXPECT_EQ(DesktopRuntime::home(), production);
    // The production key carries no suffix, so an acceptance run can never read or replace the
    // production identity.
    EXPECT_EQ(DesktopRuntime::identityKey(), "brismal_vesk_identity_v2");
    m_env.unset("XDG_DATA_HOME");
    // Both variables have to go: without XDG_DATA_HOME the data folder would still be found under
    // HOME.
    m_env.unset("HOME");
    try {
        DesktopRuntime::home();
        ADD_FAILURE() << "a home without any application data folder";
    } catch (const DesktopRuntimeException& error) {
        EXPECT_EQ(error.what(), texts::noAppDataFolder);
    }
}

TEST_F(DesktopRuntimeTest, AnIdentityThatIsNoneFailsEveryStartAndStaysAsItIs) {
    const std::string key = DesktopRuntime::identityKey();
    // Three ways to be unusable: a private key one byte short of 32, no server id, and a key that
    // does not decode.
    const json::object shortKey{{"serverId", "server"},
                                {"privateKey", platform::base64Encode(std::string(31, 'k'))}};
    const json::object noServer{{"privateKey", platform::base64Encode(std::string(32, 'k'))}};
    const json::object notBase64{{"serverId", "server"}, {"privateKey", "not base64!"}};
    for (const json::object& identity : {shortKey, noServer, notBase64}) {
        SCOPED_TRACE(json::serialize(identity));
        storeRecord(key, identity);
        auto runtime = makeRuntime();
        EXPECT_EQ(messageOf(runtime->start()), texts::identityUnreadable);
        // A failed start can be repeated on the same runtime, and it reads the store again instead
        // of going on with half an identity.
        EXPECT_EQ(messageOf(runtime->start()), texts::identityUnreadable);
        // The record must stay as it is. Replacing it with a fresh identity would turn a read
        // error into a new server id, and paired devices would no longer find this one.
        EXPECT_EQ(stored(key), identity);
        EXPECT_EQ(runtime->registry(), nullptr);
        // The identity is checked before the data folder is made, so a failure here leaves nothing
        // on disk.
        EXPECT_FALSE(QFileInfo(acceptanceHome()).exists());
    }
    // A stored value that is no object at all, for the identity and for the registry.
    writeSealedStore(R"({")" + key + R"(":"[]"})");
    EXPECT_EQ(messageOf(makeRuntime()->start()), texts::identityUnreadable);
    // This store has no identity record, so that step passes and the start gets as far as the
    // registry, whose text is then expected.
    writeSealedStore(R"({")" + key + R"(_device_access_v1":"[]"})");
    EXPECT_EQ(messageOf(makeRuntime()->start()), texts::devicesUnreadable);
}

// The user reads only that the identity cannot be read; the log names what is in the way and why.
TEST_F(DesktopRuntimeTest, ABrokenStoreOrKeyIsNamedInTheLogWithItsCause) {
    const std::string key = DesktopRuntime::identityKey();
    // A valid identity, so that each failure below comes from the obstacle put in the way and not
    // from the record.
    const json::object identity{{"serverId", "server"},
                                {"privateKey", platform::base64Encode(std::string(32, 'k'))}};
    storeRecord(key, identity);
    const QString keyFolder = m_dir.filePath(QStringLiteral("key"));
    const QString keyFile = keyFolder + QStringLiteral("/data-protection.key");
    const QString away = m_dir.filePath(QStringLiteral("away"));
    // There is one place to move things to, so each case has to undo its change before the next
    // one begins. ASSERT_TRUE leaves only the lambda it stands in, not the test.
    const auto moveAway = [&](const QString& path) { ASSERT_TRUE(QFile::rename(path, away)); };
    const auto moveBack = [&](const QString& path) { ASSERT_TRUE(QFile::rename(away, path)); };
    const auto fileAt = [](const QString& path) { testing_support::writeFile(path, "in the way"); };
    // One obstacle, with the step that sets it up and the step that takes it away again.
    struct Case {
        const char* name;
        std::function<void()> make;
        std::function<void()> undo;
        // What the log must name, and the cause it must give.
        QString culprit;
        QString cause;
    };
    const std::vector<Case> cases = {
        {"the store is a folder",
         [&] {
             // The real store is moved, not deleted, because the same identity must be readable
             // again after the undo.
             moveAway(storeFile());
             ASSERT_TRUE(QDir().mkpath(storeFile() + QStringLiteral("/inner")));
         },
         [&] {
             ASSERT_TRUE(QDir(storeFile()).removeRecursively());
             moveBack(storeFile());
         },
         storeFile(), QStringLiteral("a folder stands in the place of the secure store file")},
        {"a file where the store's folder should be",
         [&] {
             moveAway(storeFolder());
             fileAt(storeFolder());
         },
         [&] {
             ASSERT_TRUE(QFile::remove(storeFolder()));
             moveBack(storeFolder());
         },
         storeFolder(),
         QStringLiteral("a file stands where a folder of the secure store should be")},
        {"the key has the wrong size",
         [&] {
             // One byte more makes 33, the size the log has to report. The file is closed when the
             // lambda ends, so the byte is written before the start reads the key.
             QFile file(keyFile);
             ASSERT_TRUE(file.open(QIODevice::Append));
             file.write("x");
         },
         [&] {
             QFile file(keyFile);
             // Cutting back to 32 removes exactly the added byte and leaves the original key,
             // without which the store could not be opened again.
             ASSERT_TRUE(file.resize(32));
         },
         keyFile, QStringLiteral("the key file has the wrong size (33 bytes, not 32)")},
        {"the key is a folder",
         [&] {
             moveAway(keyFile);
             ASSERT_TRUE(QDir().mkdir(keyFile));
         },
         [&] {
             ASSERT_TRUE(QDir().rmdir(keyFile));
             moveBack(keyFile);
         },
         keyFile, QStringLiteral("a folder stands where the key file should be")},
        {"a file where the key's folder should be",
         [&] {
             moveAway(keyFolder);
             fileAt(keyFolder);
         },
         [&] {
             ASSERT_TRUE(QFile::remove(keyFolder));
             moveBack(keyFolder);
         },
         keyFolder,
         QStringLiteral("something other than a folder stands where the key folder should be")},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        item.make();
        {
            // The log is captured for this start alone; the block ends before the undo, so nothing
            // logged later is counted.
            testing_support::CapturedLog log;
            EXPECT_EQ(messageOf(makeRuntime()->start()), texts::identityUnreadable);
            // The store's file, the cause, and last what is in the way.
            const QStringList named = log.linesWith(
                {QStringLiteral("pelvaro.app.desktop_runtime"), storeFile(), item.cause});
            // Exactly one line may match: none would hide the cause from whoever reads the log,
            // and a second would report the same fault twice.
            EXPECT_EQ(named.size(), 1) << log.lines().join(u'\n').toStdString();
            for (const QString& line : named)
                EXPECT_TRUE(line.endsWith(QStringLiteral(": ") + item.culprit))
                    << line.toStdString();
        }
        item.undo();
        // Nothing was given up: the identity is read again once the fault is mended.
        EXPECT_EQ(stored(key), identity);
    }
}

TEST_F(DesktopRuntimeTest, ASecondRuntimeOnTheSameDataFolderFailsWhileTheFirstRunsOn) {
    auto first = makeRuntime();
    ASSERT_EQ(messageOf(first->start()), "");
    auto second = makeRuntime();
    const std::string refused = messageOf(second->start());
    EXPECT_TRUE(refused.starts_with("other: ")) << refused;
    // The refused runtime keeps neither host nor service, so nothing half built is left to get in
    // the way of the first one.
    EXPECT_EQ(second->host(), nullptr);
    EXPECT_EQ(second->service(), nullptr);
    EXPECT_TRUE(first->online());
    EXPECT_FALSE(await(first->loadPairingCode()).empty());
}

TEST_F(DesktopRuntimeTest, AFailedRelayStartClosesWhatItBuiltAndTheNextStartBuildsAnew) {
    const quint16 port = m_relay.port();
    // Taken while the relay still listens, because the options carry its port. The closed port
    // then makes the relay step fail after the earlier steps have succeeded.
    auto options = runtimeOptions();
    m_relay.close();
    auto runtime = DesktopRuntime::create({}, options);
    m_runtimes.push_back(runtime);
    EXPECT_TRUE(messageOf(runtime->start()).starts_with("other: "));
    EXPECT_EQ(runtime->host(), nullptr);
    EXPECT_EQ(runtime->service(), nullptr);
    // The registry outlives the failed start: it was read from the store and does not depend on
    // the relay. Its address is kept to show below that the next start uses the same object.
    ASSERT_NE(runtime->registry(), nullptr);
    auto* registry = runtime->registry();
    // Without a host both pairing calls fail with a text of their own, not with an error from the
    // layers below.
    EXPECT_EQ(messageOf(runtime->loadPairingCode()), texts::connectionNotReady);
    EXPECT_EQ(messageOf(runtime->refreshPairingCode()), texts::connectionNotReady);

    // The service let go of the data folder: another runtime can hold it.
    {
        auto other = DesktopRuntime::create({}, options);
        m_runtimes.push_back(other);
        EXPECT_TRUE(messageOf(other->start()).starts_with("other: "));
        // Stopped before the first runtime starts again, since two runtimes cannot hold the same
        // data folder.
        EXPECT_EQ(messageOf(other->stop()), "");
    }
    // It has to be the same port, because the runtime's endpoints were fixed when the options were
    // made.
    m_relay.listen(port);
    EXPECT_EQ(messageOf(runtime->start()), "");
    EXPECT_TRUE(runtime->online());
    EXPECT_EQ(runtime->registry(), registry);
}

TEST_F(DesktopRuntimeTest, StopDuringTheRelayStartClosesTheHostItStartedAndTheRest) {
    // The relay accepts the connection but holds back its sync, so the start stays unfinished
    // until the test sends it.
    m_relay.setSyncHeld(true);
    auto runtime = makeRuntime();
    auto starting = runtime->start();
    auto again = runtime->start();
    // A start that is still running is shared: the second call gets the same future and does not
    // build a second set of parts.
    EXPECT_TRUE(again.sameAs(starting));
    ASSERT_TRUE(testing_support::spinUntil([&] { return runtime->host() != nullptr; }));
    const std::string serverId =
        json::value_to<std::string>(stored(DesktopRuntime::identityKey())->at("serverId"));
    // Waits until the control connection stands, so that the stop really falls between connecting
    // and the end of the start.
    ASSERT_TRUE(testing_support::spinUntil(
        [&] { return m_relay.hasControl(QString::fromStdString(serverId)); }));
    auto stopping = runtime->stop();
    EXPECT_TRUE(stopping.sameAs(runtime->stop()));
    // Sent only after stop was asked for. The start may then finish without a failure, and the
    // stop still has to close the host it produced.
    m_relay.sendSync(QString::fromStdString(serverId));
    EXPECT_EQ(messageOf(starting), "");
    EXPECT_EQ(messageOf(stopping), "");
    // After a stop the host remains reachable, but closed; after a failed start there is none.
    EXPECT_TRUE(runtime->host()->closed());
    EXPECT_FALSE(runtime->online());
    EXPECT_EQ(messageOf(runtime->start()), texts::runtimeClosed);
}

TEST_F(DesktopRuntimeTest, StopBeforeTheDataFolderStepBuildsNothing) {
    auto runtime = makeRuntime();
    auto starting = runtime->start();
    // Nothing is awaited between the two calls, so the stop arrives while the start is at its
    // beginning. The start then ends early and counts as a success, not as an error.
    auto stopping = runtime->stop();
    EXPECT_EQ(messageOf(starting), "");
    EXPECT_EQ(messageOf(stopping), "");
    EXPECT_FALSE(QFileInfo(acceptanceHome()).exists());
    EXPECT_EQ(runtime->service(), nullptr);
    EXPECT_EQ(runtime->host(), nullptr);
}

TEST_F(DesktopRuntimeTest, DevicesAndRevocationWithAndWithoutAHost) {
    auto runtime = makeRuntime();
    // A runtime that was never started has no registry yet and answers with an empty list instead
    // of failing.
    EXPECT_TRUE(runtime->devices().empty());
    int changes = 0;
    auto counted =
        DesktopRuntime::create({.onDevicesChanged = [&] { ++changes; }}, runtimeOptions());
    m_runtimes.push_back(counted);
    ASSERT_EQ(messageOf(counted->start()), "");
    auto* registry = counted->registry();
    // Pairs a device through the registry itself, without the relay, and reads the pairing token
    // anew at each call so that it is the current one.
    const auto pair = [&](std::string clientId) {
        auto pairing = registry->authorize(clientId, std::nullopt, registry->pairingToken(), "ios");
        return await(std::move(pairing)).deviceId;
    };
    const std::string kept = pair("client-kept");
    const std::string revoked = pair("client-revoked");
    EXPECT_GT(changes, 0);
    ASSERT_EQ(counted->devices().size(), 2u);
    // Pairing and being connected are separate: these devices are on record but have never reached
    // the host.
    EXPECT_FALSE(counted->devices()[0].connected);

    const std::string tokenBefore = registry->pairingToken();
    EXPECT_TRUE(await(counted->revokeDevice(revoked)));
    // Revoking also changes the pairing token, so a link made before with the old token no longer
    // matches.
    EXPECT_NE(registry->pairingToken(), tokenBefore);
    // The result tells whether a device was removed: a second revocation and an unknown id both
    // give false, without an exception.
    EXPECT_FALSE(await(counted->revokeDevice(revoked)));
    EXPECT_FALSE(await(counted->revokeDevice("no-such-device")));
    // Stopped here so that the next runtime can take over the same store and data folder.
    ASSERT_EQ(messageOf(counted->stop()), "");

    // Without a relay host: the registry alone, as stored.
    const auto unreachable = runtimeOptions();
    m_relay.close();
    auto offline = makeRuntime({}, unreachable);
    // The start fails at the relay, yet the registry it had already read stays usable, and the
    // calls below rely on that.
    EXPECT_TRUE(messageOf(offline->start()).starts_with("other: "));
    ASSERT_EQ(offline->devices().size(), 1u);
    EXPECT_EQ(offline->devices()[0].deviceId, kept);
    EXPECT_EQ(offline->devices()[0].platform, "ios");
    EXPECT_FALSE(offline->devices()[0].connected);
    // Revoking must work without a connection too, so that a lost device can be shut out while the
    // relay is down.
    EXPECT_TRUE(await(offline->revokeDevice(kept)));
    EXPECT_TRUE(offline->devices().empty());

    // The revocation was saved.
    auto later = makeRuntime({}, unreachable);
    EXPECT_TRUE(messageOf(later->start()).starts_with("other: "));
    EXPECT_TRUE(later->devices().empty());
}

TEST_F(DesktopRuntimeTest, AnAcceptanceRunMayGiveCodexMoreTimeToStartAndAProductionRunMayNot) {
    using std::chrono::milliseconds;
    // The expected values come from a default object, so the test still holds when the defaults
    // change.
    const tolvane::codex::ProcessCodexRpcOptions defaults;
    const struct {
        const char* value;
        std::optional<milliseconds> limit; // none: the defaults stay
    } cases[] = {
        {"90000", milliseconds(90000)}, {"1", milliseconds(1)}, {"600000", milliseconds(600000)},
        {"600001", std::nullopt},       {"0", std::nullopt},    {"-5", std::nullopt},
        {"12s", std::nullopt},          {"", std::nullopt},
    };
    // Whole numbers from 1 to 600000 milliseconds are taken, both ends included. Anything else,
    // such as 600001, 0, a negative number, a unit after the digits or an empty text, leaves the
    // defaults in place.
    for (const auto& each : cases) {
        SCOPED_TRACE(each.value);
        m_env.set(std::string(DesktopRuntime::acceptanceCodexStartVariable),
                  QString::fromLatin1(each.value));
        tolvane::codex::ProcessCodexRpcOptions codex;
        DesktopRuntime::applyAcceptanceCodexLimits(codex);
        // For "90000" each start limit and the walk budget become 90 seconds; for "12s" each keeps
        // its own default.
        const milliseconds probe = each.limit.value_or(defaults.probeLimit);
        EXPECT_EQ(codex.probeLimit, probe);
        EXPECT_EQ(codex.bundledProbeLimit, each.limit.value_or(defaults.bundledProbeLimit));
        EXPECT_EQ(codex.handshakeLimit, each.limit.value_or(defaults.handshakeLimit));
        EXPECT_EQ(codex.bundledHandshakeLimit, each.limit.value_or(defaults.bundledHandshakeLimit));
        EXPECT_EQ(codex.walkBudget, each.limit.value_or(defaults.walkBudget));
        // A short start limit never shortens the wait for an answer.
        EXPECT_EQ(codex.timeout, std::max(defaults.timeout, each.limit.value_or(milliseconds(0))));
    }
    // Without an acceptance home, and with one that is refused, nothing changes.
    m_env.set(std::string(DesktopRuntime::acceptanceCodexStartVariable), QStringLiteral("90000"));
    // The limit is valid again, so only the home can stop it from being applied. An empty value
    // counts as no acceptance home, and a relative one is ignored here without an exception.
    for (const QString& home : {QString(), QStringLiteral("relative/folder")}) {
        SCOPED_TRACE(home.toStdString());
        m_env.set("PELVARO_ACCEPTANCE_HOME", home);
        tolvane::codex::ProcessCodexRpcOptions codex;
        DesktopRuntime::applyAcceptanceCodexLimits(codex);
        EXPECT_EQ(codex.probeLimit, defaults.probeLimit);
        EXPECT_EQ(codex.handshakeLimit, defaults.handshakeLimit);
        EXPECT_EQ(codex.walkBudget, defaults.walkBudget);
        EXPECT_EQ(codex.timeout, defaults.timeout);
    }
}

} // namespace
} // namespace brismal_tests
