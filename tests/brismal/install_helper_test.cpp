// The POSIX install helper (brismal/assets/updates/install.py) run through the real hand-off.
#include "brismal/updates/update_installer.h"

#include "platform/hashes.h"
#include "update_fixture.h"

#include <QDirIterator>

#include <map>
#include <optional>

using brismal::DesktopInstallerException;
using brismal::DesktopInstallerFailure;
using brismal::DesktopInstallerPhase;
using brismal_tests::readFile;
using brismal_tests::StandInApplication;
using brismal_tests::writeFile;
using brismal_tests::ZipEntry;
using brismal_tests::zipOf;
using testing_support::await;
using testing_support::spinUntil;
using namespace std::chrono_literals;

namespace {

// The release's program. When run it writes `restarted` into its own folder, found through `$0`,
// so the record appears wherever the installation stands and whatever the working directory is.
const std::string restartScript = "#!/bin/sh\necho restarted > \"$(dirname \"$0\")/restarted\"\n";

// A stand-in program that records, beside itself, which one of them ran.
std::string programNamed(const std::string& who) {
    // `echo` ends the record with a newline, so a reader can tell a finished record from one still
    // being written.
    return "#!/bin/sh\necho " + who + " > \"$(dirname \"$0\")/ran\"\n";
}

// Each test gets a temporary folder with the old installation in `installation` and the hand-off
// in `updates/install-test`. The order of calls matters: handOff() writes the configuration,
// prepare() starts the helper on it, and application.quit() ends the process the helper waits for,
// which lets the replacement begin.
class InstallHelperTest : public ::testing::Test {
protected:
    // The old installation has one file at the top and one in a subfolder, so a test sees
    // replacement and restoring at both depths.
    InstallHelperTest() {
        QDir().mkpath(installFolder());
        writeFile(target("data/app.txt"), "old");
        writeFile(target("brismal"), "old program");
    }

    QString installFolder() const { return m_dir.filePath(QStringLiteral("updates/install-test")); }
    QString target(const char* name = "") const {
        return QDir(m_dir.filePath(QStringLiteral("installation")))
            .filePath(QString::fromLatin1(name));
    }
    // The test and the helper also talk through files here: the test writes `install.json` and
    // `cancelled`, and looks for `ready`, `failed` and `helper.log`.
    QString inFolder(const char* name) const {
        return QDir(installFolder()).filePath(QString::fromLatin1(name));
    }
    // A path beside the installation, not in it: `../evil.txt` seen from the target is
    // outside("evil.txt").
    QString outside(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)); }

    // Writes the archive and the hand-off for it; `digest` replaces the archive's own.
    void handOff(const QByteArray& archive, std::optional<std::string> digest = std::nullopt) {
        // The path is the same on each call, so a test that hands off in a loop has one archive at
        // a time.
        const QString archivePath =
            m_dir.filePath(QStringLiteral("updates/Pelvaro-windows-2.2.0-7.zip"));
        writeFile(archivePath, archive);
        // Size and digest are taken from the bytes just written, so they agree with the archive
        // unless a test passes its own digest. The version name and code come back in the helper's
        // log as `installed 2.2.0 (7)`.
        const platform::json::object config{
            {"pid", application.pid()},
            {"target", target().toStdString()},
            {"archive", archivePath.toStdString()},
            {"sha256", digest.value_or(platform::sha256Hex(archive.toStdString()))},
            {"bytes", archive.size()},
            {"platform", "windows"},
            {"versionName", "2.2.0"},
            {"versionCode", 7},
        };
        writeFile(inFolder("install.json"), QByteArray::fromStdString(platform::dumpJson(config)));
    }

    // Copies the helper as the program does and follows it until it is ready.
    std::optional<DesktopInstallerFailure> prepare() {
        const brismal::DesktopInstallerHelper helper =
            brismal::desktopInstallerHelper(installFolder());
        // A missing asset is reported with EXPECT because ASSERT returns without a value and
        // cannot be used in a function that returns one.
        QFile asset(helper.asset);
        EXPECT_TRUE(asset.open(QIODevice::ReadOnly)) << "the helper is not among the resources";
        writeFile(QDir(installFolder()).filePath(helper.scriptName), asset.readAll());
        // A failed hand-off arrives as an exception. It is turned into a return value so that
        // tests can compare the kind of failure directly.
        try {
            await(brismal::prepareDesktopInstaller(
                helper.arguments, helper.executable,
                [this](DesktopInstallerPhase phase) { phases.push_back(phase); }, installFolder()));
        } catch (const DesktopInstallerException& error) {
            return error.failure();
        }
        // Empty means only that the helper is ready and waiting; nothing is installed yet.
        return std::nullopt;
    }

    // What the installation holds, each file with its content, links and all.
    std::map<std::string, std::string> installed() const {
        // Keys are paths relative to the target, for example `data` with `(folder)` and
        // `data/app.txt` with `old`. The map sorts them, so two snapshots compare equal whatever
        // order the walk took.
        std::map<std::string, std::string> found;
        const QDir root(target());
        // Qt leaves out hidden entries unless asked, and on Unix System adds broken links. With
        // both listed, a leftover of the replacement cannot escape a comparison.
        QDirIterator walk(target(),
                          QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                          QDirIterator::Subdirectories);
        while (walk.hasNext()) {
            const QString path = walk.next();
            found[root.relativeFilePath(path).toStdString()] =
                walk.fileInfo().isDir() ? "(folder)" : readFile(path).toStdString();
        }
        return found;
    }

    // The log is read afresh on each call, so this can be polled while the helper is still
    // writing.
    bool logSays(const char* words) const {
        return readFile(inFolder("helper.log")).contains(words);
    }

    // The release covers several kinds of change: a program that needs its executable mode, a
    // folder entry of its own, a replaced file and a file the old installation lacks.
    QByteArray release() const {
        return zipOf({{.name = "brismal", .content = restartScript, .mode = 0755},
                      {.name = "data/", .content = ""},
                      {.name = "data/app.txt", .content = "new"},
                      {.name = "pelvaro-release.json", .content = R"({"versionName":"2.2.0"})"}});
    }

    // The process whose pid goes into the hand-off; it runs until a test calls quit().
    StandInApplication application;
    // Phases in the order they were reported. prepare() adds to them and does not clear them.
    std::vector<DesktopInstallerPhase> phases;

private:
    QTemporaryDir m_dir;
};

} // namespace

TEST_F(InstallHelperTest, ReadyWhileTheProgramRunsThenReplacesItOnceItEndsAndRestartsIt) {
    handOff(release());
    EXPECT_EQ(prepare(), std::nullopt);
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.back(), DesktopInstallerPhase::waiting);
    EXPECT_EQ(readFile(inFolder("ready")), "ready");

    // Nothing is touched while the program still runs.
    testing_support::spinFor(400ms);
    // The pause gives a helper that did not wait for the process time to show itself; without it
    // this check could pass too early.
    EXPECT_EQ(readFile(target("data/app.txt")), "old");

    application.quit();
    // Only the new program writes `restarted`, so once the file exists the program has been
    // replaced and started.
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(target("restarted")); }, 10s))
        << readFile(inFolder("helper.log")).toStdString();
    EXPECT_EQ(readFile(target("data/app.txt")), "new");
    EXPECT_EQ(readFile(target("pelvaro-release.json")), R"({"versionName":"2.2.0"})");
    // The mode 0755 from the archive entry has to reach the file on disk, or the program could not
    // be started.
    EXPECT_TRUE(QFileInfo(target("brismal")).isExecutable());
    EXPECT_TRUE(logSays("installed 2.2.0 (7)"));
    // Nothing of the replacement is left in the installation.
    std::map<std::string, std::string> after = installed();
    // This file comes from the restarted program, not from the archive, so it is taken out before
    // the exact comparison.
    after.erase("restarted");
    EXPECT_EQ(after, (std::map<std::string, std::string>{
                         {"brismal", restartScript},
                         {"data", "(folder)"},
                         {"data/app.txt", "new"},
                         {"pelvaro-release.json", R"({"versionName":"2.2.0"})"},
                     }));
}

// Both programs are scripts that record their name, so the test can tell which one was started
// after the failure.
TEST_F(InstallHelperTest, AFailureInTheMiddleOfTheReplacementPutsTheOldInstallationBack) {
    writeFile(target("brismal"), QByteArray::fromStdString(programNamed("old")));
    // The old program must still be executable once it is put back. installed() does not compare
    // modes, so the restart itself is what proves this.
    QFile::setPermissions(target("brismal"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // This file sorts after `data/app.txt`, so the replacement reaches it when other files have
    // already changed.
    writeFile(target("data/zz.txt"), "old zz");
    // Replaced in this order: the top folder's files, then data's; extra/ is made first.
    handOff(zipOf({{.name = "a-first.txt", .content = "new"},
                   {.name = "brismal", .content = programNamed("new"), .mode = 0755},
                   {.name = "data/app.txt", .content = "new"},
                   {.name = "data/zz.txt", .content = "new zz"},
                   {.name = "extra/more.txt", .content = "new"}}));
    // At this point `data/zz.txt` is still a file, so the helper's check before `ready` finds no
    // obstacle.
    ASSERT_EQ(prepare(), std::nullopt);

    // Between "ready" and the program's end a folder takes the place of a file the release
    // replaces late, so the replacement fails after it has replaced others.
    ASSERT_TRUE(QFile::remove(target("data/zz.txt")));
    // The path makes `data/zz.txt` a folder, which a file from the release cannot replace.
    writeFile(target("data/zz.txt/inside.txt"), "in the way");
    // Taken after the obstacle is in place, since this is the state the helper has to restore,
    // blocking folder included.
    const std::map<std::string, std::string> before = installed();
    application.quit();

    // The record is whole once its line has ended.
    ASSERT_TRUE(spinUntil([&] { return readFile(target("ran")).endsWith('\n'); }, 10s))
        << readFile(inFolder("helper.log")).toStdString();
    EXPECT_EQ(readFile(target("ran")), "old\n");
    std::map<std::string, std::string> after = installed();
    after.erase("ran");
    // Equality also shows that `a-first.txt` and `extra/`, which the old installation did not
    // have, are gone again.
    EXPECT_EQ(after, before);
    EXPECT_TRUE(QFile::exists(inFolder("failed")));
    EXPECT_TRUE(logSays("a folder stands where a file goes: data/zz.txt"));
    EXPECT_TRUE(logSays("put the installation back as it was"));
}

// These obstacles exist before the helper starts, so it must refuse while the program is still
// running, and not fail halfway through as in the previous test.
TEST_F(InstallHelperTest, AnInstallationThatCouldNotTakeTheReleaseIsRefusedBeforeReady) {
    // `obstacle` is the file written to cause the conflict, and `says` is the text the log must
    // contain.
    struct Case {
        const char* name;
        const char* obstacle;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"a folder where a file goes", "data/app.txt/inside.txt",
         "a folder stands where a file goes: data/app.txt"},
        {"a file where a folder goes", "extra", "a file stands where a folder goes: extra"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // Markers from the previous round would otherwise answer for this one: an old `helper.log`
        // could satisfy logSays().
        for (const char* name : {"phase", "ready", "failed", "cancelled", "helper.log"})
            QFile::remove(inFolder(name));
        // The first case needs `data/app.txt` to be a folder, so the file the fixture put there
        // has to go first.
        QDir(target()).removeRecursively();
        writeFile(target("brismal"), "old program");
        writeFile(target(item.obstacle), "in the way");
        const std::map<std::string, std::string> before = installed();
        handOff(zipOf({{.name = "brismal", .content = restartScript, .mode = 0755},
                       {.name = "data/app.txt", .content = "new"},
                       {.name = "extra/more.txt", .content = "new"}}));
        EXPECT_EQ(prepare(), DesktopInstallerFailure::helperFailed);
        EXPECT_FALSE(QFile::exists(inFolder("ready")));
        EXPECT_TRUE(logSays(item.says)) << readFile(inFolder("helper.log")).toStdString();
        EXPECT_EQ(installed(), before);
    }
}

TEST_F(InstallHelperTest, TheHelperChecksTheArchiveItself) {
    // 64 digits is the length of a SHA-256 in hex, so the digest has the right form but is not
    // this archive's own.
    handOff(release(), std::string(64, '0'));
    EXPECT_EQ(prepare(), DesktopInstallerFailure::helperFailed);
    EXPECT_TRUE(logSays("SHA-256"));
    // No staging folder means that the check came before any unpacking.
    EXPECT_FALSE(QFile::exists(inFolder("staging")));
    EXPECT_EQ(readFile(target("data/app.txt")), "old");
}

TEST_F(InstallHelperTest, EntriesThatWouldLandOutsideTheInstallationAreRefused) {
    // The ways out are parent steps at the start and in the middle, an absolute path, a drive
    // prefix, backslashes, and a link that a later entry passes through. On POSIX a drive prefix
    // and backslashes are ordinary characters in a name, yet they must be refused too.
    const std::vector<std::vector<ZipEntry>> hostile = {
        {{.name = "../evil.txt", .content = "x"}},
        {{.name = "data/../../evil.txt", .content = "x"}},
        {{.name = "/tmp/pelvaro-evil.txt", .content = "x"}},
        {{.name = "C:evil.txt", .content = "x"}},
        {{.name = "data\\..\\..\\evil.txt", .content = "x"}},
        {{.name = "way", .content = "../..", .link = true},
         {.name = "way/evil.txt", .content = "x"}},
    };
    for (std::size_t i = 0; i < hostile.size(); ++i) {
        SCOPED_TRACE(hostile[i][0].name);
        for (const char* name : {"phase", "ready", "failed", "cancelled", "helper.log"})
            QFile::remove(inFolder(name));
        // The harmless entry comes first, so a helper that checked each entry only as it unpacked
        // it would leave this one in staging.
        std::vector<ZipEntry> entries = {{.name = "data/app.txt", .content = "new"}};
        entries.insert(entries.end(), hostile[i].begin(), hostile[i].end());
        handOff(zipOf(entries));
        EXPECT_EQ(prepare(), DesktopInstallerFailure::helperFailed);
        // The link case may be refused for being a link, before its target is considered, so
        // either message counts.
        EXPECT_TRUE(logSays("outside the installation") || logSays("holds a link"));
        // Seen from the target, `../evil.txt` lands here; seen from the hand-off folder it lands
        // in `updates`, which the next check covers.
        EXPECT_FALSE(QFile::exists(outside("evil.txt")));
        EXPECT_FALSE(QFile::exists(outside("updates/evil.txt")));
        EXPECT_FALSE(QFile::exists(QStringLiteral("/tmp/pelvaro-evil.txt")));
        // Nothing was unpacked: the first entry is refused with the whole archive.
        EXPECT_FALSE(QFile::exists(inFolder("staging/data/app.txt")));
    }
    EXPECT_EQ(readFile(target("data/app.txt")), "old");
}

TEST_F(InstallHelperTest, ACancelledHandOffReplacesNothing) {
    handOff(release());
    ASSERT_EQ(prepare(), std::nullopt);
    // The cancellation comes after `ready`, so the helper is already waiting and has to notice the
    // file before it replaces anything.
    writeFile(inFolder("cancelled"), "cancelled");
    application.quit();
    // A cancelled hand-off leaves no new file in the installation to wait for, so the log is
    // polled instead.
    ASSERT_TRUE(spinUntil([&] { return logSays("cancelled"); }, 10s));
    EXPECT_EQ(readFile(target("data/app.txt")), "old");
    EXPECT_FALSE(QFile::exists(target("restarted")));
}
