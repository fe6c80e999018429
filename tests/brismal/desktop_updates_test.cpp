#include "brismal/updates/desktop_updates.h"

#include "brismal/runtime/desktop_texts.h"
#include "brismal/runtime/product_info.h"
#include "update_fixture.h"

#include <csignal>

using brismal::DesktopUpdates;
using brismal::DesktopUpdatesOptions;
using brismal_tests::readFile;
using brismal_tests::StandInApplication;
using brismal_tests::writeFile;
using testing_support::await;
using testing_support::spinUntil;
using testing_update_service::ArchiveMode;
using testing_update_service::ManifestMode;
using testing_update_service::PublishedRelease;
using testing_update_service::UpdateServiceStandIn;
namespace texts = brismal::desktop_texts;
using namespace std::chrono_literals;

namespace {

// Makes an owning string of a text constant, so that it compares with message() and fits into the
// vectors of expected messages.
std::string text(std::string_view value) {
    return std::string(value);
}

class DesktopUpdatesTest : public ::testing::Test {
protected:
    DesktopUpdatesTest() {
        // Published before any state exists, so the check inside initialize() finds it. A test
        // that wants another answer publishes again or switches the service's mode.
        service.publish(newer());
        // Platform, build and version name all match the running build. prepareInstall() refuses
        // an installation whose marker differs in one of them.
        writeMarker(R"({"platform":"windows","versionCode":2026100904,"versionName":"2.1.0"})");
    }
    ~DesktopUpdatesTest() override {
        // The listener writes to messages and notifications, which are destroyed before state.
        // Disposing here silences it while both still exist. The pointer is empty in a test that
        // never called make().
        if (state)
            state->dispose();
    }

    // Its build 2026120101 is above the running 2026100904. The archive holds a single file, whose
    // content "new" the hand-off test later looks for in the installation.
    static PublishedRelease newer() {
        return {.versionName = "2.2.0",
                .versionCode = 2026120101,
                .notes = "修复了若干问题",
                .archive = brismal_tests::zipOf({{.name = "data/app.txt", .content = "new"}})};
    }

    // Built afresh on each call, so a test can alter one field of its copy without touching
    // another state.
    DesktopUpdatesOptions options() const {
        DesktopUpdatesOptions made;
        made.client = {.endpoints = service.endpoints(),
                       .files = {.host = UpdateServiceStandIn::host(), .port = service.port()},
                       .tls = brismal_tests::updateTls().trusting(),
                       .manifestTimeout = 10s};
        made.updatesFolder = updatesFolder();
        made.installationFolder = installation();
        // The hand-off names this process, not the test's own, as the one to wait for. That lets a
        // test "quit" the program and go on running.
        made.processId = application.pid();
        return made;
    }

    // Creates the state and listens to it; every message it shows is kept, in order.
    DesktopUpdates& make(DesktopUpdatesOptions given) {
        // An earlier state is let go here, so tests that call this in a loop dispose the old one
        // first. The recorded messages and the count are not reset and run on from one state to
        // the next.
        state = DesktopUpdates::create(std::move(given));
        state->addListener([this] {
            // Counts every call, also one that leaves the message as it was.
            ++notifications;
            // Repeats in a row are kept once: "", "", "a", "a", "b" is recorded as "", "a", "b".
            // The first call is recorded even when its message is empty, which is why an expected
            // list can begin with "".
            if (messages.empty() || messages.back() != state->message())
                messages.push_back(state->message());
        });
        return *state;
    }
    DesktopUpdates& make() { return make(options()); }

    // Initialised, with the newer release found and downloaded.
    DesktopUpdates& downloaded(DesktopUpdatesOptions given) {
        DesktopUpdates& updates = make(std::move(given));
        await(updates.initialize());
        await(updates.download());
        // An ASSERT cannot be used in a function that returns a value, so after a failure here the
        // calling test still goes on.
        EXPECT_TRUE(updates.downloaded().has_value());
        return updates;
    }

    // Both folders lie side by side in the temporary directory, so even a path such as
    // "../elsewhere" from the updates folder stays inside it and is removed with it.
    QString updatesFolder() const { return m_dir.filePath(QStringLiteral("updates")); }
    QString installation() const { return m_dir.filePath(QStringLiteral("installation")); }
    void writeMarker(const QByteArray& marker) const {
        writeFile(QDir(installation()).filePath(QStringLiteral("pelvaro-release.json")), marker);
    }
    // The name is only joined to the folder, not checked, so it may contain subfolders or lead out
    // of it.
    QString inUpdates(const QString& name) const { return QDir(updatesFolder()).filePath(name); }
    // An install folder as an attempt for that release leaves it, with these status files.
    void writeInstallFolder(const QString& name, const std::string& version, std::int64_t build,
                            const std::vector<const char*>& statusFiles) const {
        const QDir folder(inUpdates(name));
        // Only the two fields that identify the release are written, whereas a real hand-off
        // writes eight.
        writeFile(folder.filePath(QStringLiteral("install.json")),
                  QByteArray::fromStdString(platform::dumpJson(
                      platform::json::object{{"versionName", version}, {"versionCode", build}})));
        // A file below the folder shows whether a kept folder was left whole or merely left
        // standing.
        writeFile(folder.filePath(QStringLiteral("staging/data/app.txt")), "unpacked");
        for (const char* status : statusFiles)
            writeFile(folder.filePath(QString::fromLatin1(status)), status);
    }
    // Every name in the updates folder, in order.
    std::vector<std::string> updatesEntries() const {
        std::vector<std::string> names;
        for (const QString& name :
             QDir(updatesFolder())
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            names.push_back(name.toStdString());
        // Sorted by byte value, independent of the order QDir uses. Capitals come first, so
        // "Pelvaro-..." stands before "install-..." and "notes.txt" in the expected lists.
        std::sort(names.begin(), names.end());
        return names;
    }
    QStringList installFolders() const {
        // Gives bare names, which callers join to the updates folder. The pattern already leaves
        // out "." and "..".
        return QDir(updatesFolder()).entryList({QStringLiteral("install-*")}, QDir::Dirs);
    }
    int manifestRequests() const {
        // Counts from the start of the service, so a test compares the number before and after a
        // step, or expects zero when nothing may be asked.
        return service.requestsFor(QStringLiteral("/updates/v1/desktop/windows"));
    }

    // Service and application are declared before state and therefore outlive it.
    UpdateServiceStandIn service{brismal_tests::updateTls().server(true)};
    StandInApplication application;
    std::shared_ptr<DesktopUpdates> state;
    std::vector<std::string> messages;
    int notifications = 0;

private:
    // Declared last and so removed first, by which time the destructor body has already disposed
    // the state.
    QTemporaryDir m_dir;
};

} // namespace

TEST_F(DesktopUpdatesTest, InitializeReadsTheVersionAndFindsTheNewerRelease) {
    DesktopUpdates& updates = make();
    await(updates.initialize());
    // The program knows its version as one string joined by a plus: "2.1.0+2026100904" gives the
    // version "2.1.0" and the build 2026100904.
    EXPECT_EQ(updates.version(), "2.1.0");
    EXPECT_EQ(updates.build(), 2026100904);
    ASSERT_TRUE(updates.release().has_value());
    EXPECT_EQ(updates.release()->versionName, "2.2.0");
    EXPECT_EQ(updates.message(), "发现新版本 2.2.0");
    EXPECT_EQ(messages,
              (std::vector<std::string>{"", text(texts::checkingForUpdates), "发现新版本 2.2.0"}));
    EXPECT_FALSE(updates.checking());
}

TEST_F(DesktopUpdatesTest, AnUnreadableVersionStopsEveryCheckUntilItIsRead) {
    // Each value spoils "2.1.0+2026100904" in its own way: no plus, nothing after it, letters
    // behind the digits, no version name, and nothing at all.
    for (const std::string version : {"2.1.0", "2.1.0+", "2.1.0+12ab", "+2026100904", ""}) {
        SCOPED_TRACE(version);
        DesktopUpdatesOptions given = options();
        given.productVersion = [version] { return version; };
        DesktopUpdates& updates = make(given);
        await(updates.initialize());
        EXPECT_EQ(updates.message(), text(texts::versionUnreadable));
        EXPECT_EQ(updates.version(), "");
        // Asking by hand does not get past the unreadable version either, and the message stays
        // the same.
        await(updates.check());
        EXPECT_EQ(updates.message(), text(texts::versionUnreadable));
        state->dispose();
    }
    // Five versions with an automatic and a manual check each make ten attempts, and none of them
    // reached the service.
    EXPECT_EQ(manifestRequests(), 0);
}

TEST_F(DesktopUpdatesTest, AFailedCheckIsSilentOnlyWhenAutomatic) {
    service.setManifestMode(ManifestMode::unavailable);
    DesktopUpdates& updates = make();
    await(updates.initialize());
    // The check inside initialize() failed as well, but its message is cleared again instead of
    // reporting an error nobody asked about.
    EXPECT_EQ(updates.message(), "");
    await(updates.check());
    EXPECT_EQ(updates.message(), text(texts::checkFailed));
    EXPECT_FALSE(updates.release().has_value());
}

TEST_F(DesktopUpdatesTest, ACheckThatFindsTheRunningBuildForgetsAnEarlierRelease) {
    DesktopUpdates& updates = make();
    await(updates.initialize());
    ASSERT_TRUE(updates.release().has_value());
    // The same name and build as the running program, so there is nothing newer and the 2.2.0
    // found before must no longer be offered.
    PublishedRelease same = newer();
    same.versionName = "2.1.0";
    same.versionCode = 2026100904;
    service.publish(same);
    await(updates.check());
    EXPECT_FALSE(updates.release().has_value());
    EXPECT_EQ(updates.message(), text(texts::upToDate));

    // A failed check keeps what was known.
    service.publish(newer());
    // Finds 2.2.0 again, so that the failing check after it has a release to lose.
    await(updates.check());
    service.setManifestMode(ManifestMode::unavailable);
    await(updates.check());
    EXPECT_TRUE(updates.release().has_value());
}

TEST_F(DesktopUpdatesTest, DownloadReportsProgressAndKeepsTheArchive) {
    DesktopUpdates& updates = make();
    await(updates.initialize());
    std::vector<double> seen;
    // A second listener beside the fixture's. It records only while downloading() is true, so the
    // notification of the finished download adds no value.
    updates.addListener([&] {
        if (updates.downloading())
            seen.push_back(updates.progress());
    });
    await(updates.download());
    ASSERT_TRUE(updates.downloaded().has_value());
    EXPECT_EQ(readFile(*updates.downloaded()), service.release().archive);
    EXPECT_EQ(updates.message(), text(texts::downloadFinished));
    EXPECT_FALSE(updates.downloading());
    ASSERT_FALSE(seen.empty());
    // The start is announced at zero, before progress is made, and full progress is still
    // announced while downloading() is true.
    EXPECT_EQ(seen.front(), 0.0);
    EXPECT_EQ(seen.back(), 1.0);

    // A new check forgets the archive.
    await(updates.check());
    EXPECT_FALSE(updates.downloaded().has_value());
}

TEST_F(DesktopUpdatesTest, StartingRemovesWhatFinishedInstallsAndOlderReleasesLeft) {
    // The running build is 2.1.0 (2026100904); the service offers 2.2.0.
    for (const char* archive :
         {"Pelvaro-windows-2.1.0-2026100904.zip", "Pelvaro-windows-2.0.0-5.zip",
          "Pelvaro-windows-2.0.0-5.zip.partial", "Pelvaro-windows-2.1.0-2026100903.zip",
          "Pelvaro-windows-2.3.0-1.zip", "Pelvaro-windows-2.3.0-1.zip.partial",
          "Pelvaro-windows-latest.zip", "notes.txt"})
        writeFile(inUpdates(QString::fromLatin1(archive)), "bytes");
    // Of these folders only install-installed and install-older are removed: both are marked ready
    // for a release no newer than the running one. install-failed is ready too, but its failed
    // file keeps it. install-newer stays because 2.3.0 is not the running version yet.
    writeInstallFolder(QStringLiteral("install-installed"), "2.1.0", 2026100904,
                       {"phase", "ready"});
    writeInstallFolder(QStringLiteral("install-older"), "2.0.0", 5, {"ready"});
    writeInstallFolder(QStringLiteral("install-cancelled"), "2.1.0", 2026100904, {"cancelled"});
    writeInstallFolder(QStringLiteral("install-failed"), "2.1.0", 2026100904, {"ready", "failed"});
    writeInstallFolder(QStringLiteral("install-newer"), "2.3.0", 1, {"ready"});
    // Without a readable install.json the folder cannot be tied to a release, so it is left alone.
    writeFile(inUpdates(QStringLiteral("install-unreadable/install.json")), "not json");
    // A link is never followed, whatever it points at.
    writeInstallFolder(QStringLiteral("../elsewhere"), "2.1.0", 2026100904, {"ready"});
    // The target carries the same release and ready file as install-installed, so nothing but
    // being a link keeps this entry in place.
    ASSERT_TRUE(QFile::link(inUpdates(QStringLiteral("../elsewhere")),
                            inUpdates(QStringLiteral("install-link"))));

    DesktopUpdates& updates = make();
    await(updates.initialize());
    EXPECT_EQ(updates.message(), "发现新版本 2.2.0");
    // The version decides before the build: 2.3.0-1 stays although 1 is far below 2026100904,
    // while 2.1.0-2026100903 goes for its lower build. A .partial file shares the fate of its
    // archive. Pelvaro-windows-latest.zip names no version and is kept like notes.txt.
    EXPECT_EQ(updatesEntries(),
              (std::vector<std::string>{
                  "Pelvaro-windows-2.3.0-1.zip", "Pelvaro-windows-2.3.0-1.zip.partial",
                  "Pelvaro-windows-latest.zip", "install-cancelled", "install-failed",
                  "install-link", "install-newer", "install-unreadable", "notes.txt"}));
    // A failed attempt keeps everything it left.
    EXPECT_EQ(readFile(inUpdates(QStringLiteral("install-failed/staging/data/app.txt"))),
              "unpacked");
    // The folder behind the link must be whole as well, not just the link itself.
    EXPECT_EQ(readFile(inUpdates(QStringLiteral("../elsewhere/staging/data/app.txt"))), "unpacked");
}

TEST_F(DesktopUpdatesTest, ADownloadRemovesTheArchivesOfOtherReleases) {
    const QString other = inUpdates(QStringLiteral("Pelvaro-windows-2.1.5-3.zip"));
    writeFile(other, "bytes");
    writeFile(other + QStringLiteral(".partial"), "by");
    // Belongs to the same 2.1.5 as the archives, yet must survive the download that removes them.
    writeInstallFolder(QStringLiteral("install-failed"), "2.1.5", 3, {"cancelled"});
    DesktopUpdates& updates = make();
    await(updates.initialize());
    // Newer than the running build, it stays until another release is downloaded.
    EXPECT_TRUE(QFile::exists(other));
    await(updates.download());
    ASSERT_TRUE(updates.downloaded().has_value());
    // Both 2.1.5 files are gone, the partial one included, and the download left no partial file
    // of its own.
    EXPECT_EQ(updatesEntries(),
              (std::vector<std::string>{QFileInfo(*updates.downloaded()).fileName().toStdString(),
                                        "install-failed"}));
}

TEST_F(DesktopUpdatesTest, AFailedDownloadSaysSoAndKeepsNoArchive) {
    service.setArchiveMode(ArchiveMode::oneByteTooFew);
    DesktopUpdates& updates = make();
    await(updates.initialize());
    await(updates.download());
    EXPECT_EQ(updates.message(), text(texts::downloadFailed));
    EXPECT_FALSE(updates.downloaded().has_value());
    // Only the archive is missing after the failure; the release found by the check stays known.
    EXPECT_TRUE(updates.release().has_value());
}

TEST_F(DesktopUpdatesTest, WithoutALocalDataFolderTheDownloadFails) {
    const QByteArray home = qgetenv("HOME");
    const QByteArray data = qgetenv("XDG_DATA_HOME");
    // With both variables gone and no updatesFolder in the options, the state finds no place of
    // its own for the download. They stay unset until download() has ended.
    qunsetenv("HOME");
    qunsetenv("XDG_DATA_HOME");
    DesktopUpdatesOptions given = options();
    given.updatesFolder.reset();
    DesktopUpdates& updates = make(given);
    await(updates.initialize());
    await(updates.download());
    // The environment belongs to the whole process, so it is put back before the test ends and
    // later tests find it unchanged.
    qputenv("HOME", home);
    // qgetenv returns a null array for a variable that was not set. Putting that back would create
    // an empty variable where there was none.
    if (!data.isNull())
        qputenv("XDG_DATA_HOME", data);
    EXPECT_EQ(updates.message(), text(texts::downloadFailed));
}

TEST_F(DesktopUpdatesTest, OneOperationRunsAtATime) {
    service.setArchiveMode(ArchiveMode::stall);
    DesktopUpdates& updates = make();
    await(updates.initialize());
    // Kept as a shared future and not awaited, so the test can act during the download and later
    // ask whether it has ended.
    auto downloading = platform::share(updates.download());
    // Progress above zero proves that the archive request was made and data arrived, so the calls
    // below truly meet a running download.
    ASSERT_TRUE(spinUntil([&] { return updates.progress() > 0; }));
    const int before = manifestRequests();
    await(updates.check());
    await(updates.download());
    // Refused because an operation is running; no archive is complete at this point either.
    EXPECT_FALSE(await(updates.prepareInstall()));
    EXPECT_EQ(manifestRequests(), before);
    EXPECT_TRUE(updates.downloading());
    // Still the first request: the second download() returned without asking for the archive
    // again.
    EXPECT_EQ(service.requestsFor(service.archivePath()), 1);

    // Disposing ends the download and silences the state.
    const int heard = notifications;
    updates.dispose();
    // The service is stalling, so the download has to be ended by dispose() itself and not by the
    // transfer finishing.
    ASSERT_TRUE(spinUntil([&] { return downloading.isDone(); }, 3s));
    EXPECT_EQ(notifications, heard);
    // A disposed state accepts the call but sends no request.
    await(updates.check());
    EXPECT_EQ(manifestRequests(), before);
}

TEST_F(DesktopUpdatesTest, AnInstallationWithoutAMatchingMarkerStartsNothing) {
    // Each marker fails for one reason: no file, no JSON, another build, another version name,
    // another platform, and the right build written as a string instead of a number.
    const std::vector<QByteArray> markers = {
        "",
        "not json",
        R"({"platform":"windows","versionCode":2026100903,"versionName":"2.1.0"})",
        R"({"platform":"windows","versionCode":2026100904,"versionName":"2.0.9"})",
        R"({"platform":"linux","versionCode":2026100904,"versionName":"2.1.0"})",
        R"({"platform":"windows","versionCode":"2026100904","versionName":"2.1.0"})",
    };
    // One download serves all rounds, since a refusal keeps the archive and leaves the state ready
    // for the next attempt.
    DesktopUpdates& updates = downloaded(options());
    for (const QByteArray& marker : markers) {
        SCOPED_TRACE(marker.toStdString());
        // The empty entry stands for a missing marker file, not for an empty one.
        if (marker.isEmpty())
            QFile::remove(QDir(installation()).filePath(QStringLiteral("pelvaro-release.json")));
        else
            writeMarker(marker);
        EXPECT_FALSE(await(updates.prepareInstall()));
        EXPECT_EQ(updates.message(), text(texts::installManually));
        EXPECT_FALSE(updates.installing());
    }
    // The marker is judged before anything is prepared, so six refusals leave no install folder
    // behind.
    EXPECT_TRUE(installFolders().isEmpty());
    EXPECT_TRUE(updates.downloaded().has_value());
}

TEST_F(DesktopUpdatesTest, AnArchiveChangedAfterItsDownloadIsRefused) {
    DesktopUpdates& updates = downloaded(options());
    // downloaded() still names this path, so only a new look at the content in prepareInstall()
    // can notice the change.
    writeFile(*updates.downloaded(), "changed");
    EXPECT_FALSE(await(updates.prepareInstall()));
    EXPECT_EQ(updates.message(), text(texts::installManually));
    EXPECT_TRUE(installFolders().isEmpty());
}

TEST_F(DesktopUpdatesTest, TheHandOffNamesEverythingTheHelperNeedsAndTheHelperIsReady) {
    DesktopUpdates& updates = downloaded(options());
    // Drops the messages of the check and the download, so that front() below is the first one
    // prepareInstall() shows.
    messages.clear();
    // True means that the helper is ready and waiting. The installation is still untouched,
    // because the application has not quit.
    EXPECT_TRUE(await(updates.prepareInstall()));
    EXPECT_TRUE(updates.installing());
    EXPECT_EQ(updates.message(), text(texts::installReady));
    EXPECT_EQ(messages.front(), text(texts::verifyingUpdate));
    // This text is only shown in passing, so it is looked up in the record and not in message().
    EXPECT_NE(std::find(messages.begin(), messages.end(), text(texts::installWaiting)),
              messages.end());

    const QStringList folders = installFolders();
    // The full name of the folder is not known beforehand; it is found by its "install-" prefix
    // and must be the only one.
    ASSERT_EQ(folders.size(), 1);
    const QDir folder(QDir(updatesFolder()).filePath(folders[0]));
    const PublishedRelease& release = service.release();
    // Compared below as dumped text, so a missing or extra field, or a number written as a string,
    // fails the test too.
    const platform::json::object expected{
        {"pid", application.pid()},
        {"target", QDir(installation()).absolutePath().toStdString()},
        {"archive", updates.downloaded()->toStdString()},
        {"sha256", service.archiveDigest()},
        {"bytes", release.archive.size()},
        {"platform", "windows"},
        {"versionName", "2.2.0"},
        {"versionCode", 2026120101},
    };
    EXPECT_EQ(readFile(folder.filePath(QStringLiteral("install.json"))).toStdString(),
              platform::dumpJson(expected));
    EXPECT_TRUE(QFile::exists(folder.filePath(QStringLiteral("install.py"))));

    // The program "quits": the helper replaces the installation.
    application.quit();
    // The helper works on its own after prepareInstall() has returned, so its result has to be
    // polled for.
    ASSERT_TRUE(spinUntil(
        [&] {
            return readFile(QDir(installation()).filePath(QStringLiteral("data/app.txt"))) == "new";
        },
        10s));
}

TEST_F(DesktopUpdatesTest, EachHelperFailureHasItsMessageAndLeavesTheArchive) {
    struct Case {
        QString executable;
        QByteArray script;
        std::string_view expected;
        // Short only where the time-out is the point.
        std::chrono::milliseconds budget = 20s;
    };
    // The first helper reports a failure and keeps running, so the failed file must be noticed
    // without waiting for its exit. The second ends without reporting anything, the third outlasts
    // its 600 ms, and the last cannot be started at all. The scripts write phase and failed
    // without a path and so rely on being started in the install folder.
    const std::vector<Case> cases = {
        {QStringLiteral("/bin/sh"), "printf extracting > phase; touch failed; sleep 30",
         texts::installHelperFailed},
        {QStringLiteral("/bin/sh"), "exit 3", texts::installHelperNotStarted},
        {QStringLiteral("/bin/sh"), "sleep 30", texts::installTimedOut, 600ms},
        {QStringLiteral("/nonexistent/powershell.exe"), "", texts::installHelperNotStarted},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(std::string(item.expected));
        DesktopUpdatesOptions given = options();
        given.installer.budget = item.budget;
        // Called with the install folder. It writes the script there and names it as the only
        // argument, so /bin/sh runs helper.sh in place of the real installer. The case is captured
        // by copy and does not depend on the loop variable.
        given.installerHelper = [item](const QString& folder) {
            const QString script = QDir(folder).filePath(QStringLiteral("helper.sh"));
            writeFile(script, item.script);
            return brismal::DesktopInstallerHelper{
                .scriptName = QStringLiteral("install.py"),
                .asset = QStringLiteral(":/brismal/assets/updates/install.py"),
                .executable = item.executable,
                .arguments = {script}};
        };
        DesktopUpdates& updates = downloaded(given);
        EXPECT_FALSE(await(updates.prepareInstall()));
        EXPECT_EQ(updates.message(), text(item.expected));
        EXPECT_FALSE(updates.installing());
        // After each failure the archive and the release are still there, and installing() is
        // false again.
        EXPECT_TRUE(updates.downloaded().has_value());
        EXPECT_TRUE(updates.release().has_value());
        state->dispose();
    }
}

TEST_F(DesktopUpdatesTest, RevealShowsTheDownloadedArchive) {
    const QString record = QDir(updatesFolder()).filePath(QStringLiteral("shown"));
    DesktopUpdatesOptions given = options();
    given.revealCommand = [record](const QString& archive) {
        // After -c and the script, "sh" becomes $0, the archive $1 and the record $2. Passed as
        // arguments and quoted, paths with spaces survive, and printf %s adds no newline that
        // would spoil the comparison.
        return platform::ProcessSpec{.program = QStringLiteral("/bin/sh"),
                                     .arguments = {QStringLiteral("-c"),
                                                   QStringLiteral("printf %s \"$1\" > \"$2\""),
                                                   QStringLiteral("sh"), archive, record},
                                     .workingDirectory = std::nullopt};
    };
    DesktopUpdates& updates = downloaded(given);
    await(updates.revealDownload());
    // Read straight after the await, so revealDownload() may not complete before the command has
    // done its work.
    EXPECT_EQ(readFile(record), updates.downloaded()->toUtf8());
}

// The relay stand-in started as scripts/start starts it is the update service of the acceptance
// home it points the program at: the button's check reaches it over plain http and finds the
// running release.
TEST(DesktopUpdatesInTheStartScriptsHome, TheCheckFindsTheProgramUpToDate) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcess relay;
    relay.start(
        QStringLiteral(PELVARO_RELAY_STANDIN_PATH),
        {QStringLiteral("--release-manifest"), QStringLiteral(PELVARO_START_RELEASE_MANIFEST)});
    // Also ends when the process stops, so a relay that fails at once is reported without waiting
    // out the limit.
    ASSERT_TRUE(testing_support::waitFor(
        [&] { return relay.canReadLine() || relay.state() == QProcess::NotRunning; }));
    bool isPort = false;
    const QString port = QString::fromLatin1(relay.readLine().trimmed());
    // An empty line, other text or a number above 65535 leaves isPort false, and the relay's error
    // output is then shown.
    port.toUShort(&isPort);
    ASSERT_TRUE(isPort) << "the stand-in printed no port: "
                        << relay.readAllStandardError().toStdString();

    // The program's own endpoints in that home, read as its start reads them.
    const auto endpoints = marquell::ServiceEndpoints::fromEnvironment(
        [&](const QString& name) -> std::optional<QString> {
            if (name == QLatin1String(marquell::ServiceEndpoints::acceptanceHomeVariable))
                return home.path();
            if (name == QLatin1String(marquell::ServiceEndpoints::acceptanceRelayPortVariable))
                return port;
            // Every other variable reads as unset, so the environment of the machine running the
            // test has no influence.
            return std::nullopt;
        });
    // No file host or certificate is given: the check uses plain http and nothing is downloaded.
    DesktopUpdatesOptions options;
    options.client.endpoints = endpoints;
    // The answer decides, not the client's own limits on a loaded machine.
    options.client.connectTimeout = testing_support::stepLimit;
    options.client.manifestTimeout = testing_support::stepLimit;
    options.updatesFolder = home.filePath(QStringLiteral("updates"));
    const std::shared_ptr<DesktopUpdates> updates = DesktopUpdates::create(std::move(options));
    testing_support::awaitStep(updates->initialize());
    ASSERT_EQ(updates->version() + "+" + std::to_string(updates->build()),
              std::string(brismal::productVersion));
    // A check by hand, because a failed automatic one leaves no message, while this one would say
    // that it failed.
    testing_support::awaitStep(updates->check());
    EXPECT_EQ(updates->message(), text(texts::upToDate));
    EXPECT_FALSE(updates->release().has_value());
    updates->dispose();
    relay.kill();
    // Waits for the killed process to end, so that the QProcess is not destroyed while it is
    // running.
    relay.waitForFinished();
}
