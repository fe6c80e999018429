#include "brismal/shell/startup_registration.h"
#include "testing/test_main/await.h"
#include "testing/test_main/captured_log.h"
#include "testing/test_main/unprivileged_child.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace {

using testing_support::await;

class StartupRegistrationTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    std::unique_ptr<brismal::PluginStartup> registration(const std::string& executable) {
        auto made = brismal::makeSystemStartup({.location = folder()});
        made->setup("Pelvaro", "\"" + executable + "\"", {"--hidden"});
        return made;
    }
    QString folder() const { return m_dir.filePath(QStringLiteral("autostart")); }
    QString entry() const { return folder() + QStringLiteral("/Pelvaro.desktop"); }
    QByteArray entryText() const {
        QFile file(entry());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }
    void writeEntry(const QByteArray& text) const {
        QDir().mkpath(folder());
        QFile file(entry());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }

    QTemporaryDir m_dir;
};

TEST_F(StartupRegistrationTest, AnEnabledEntryStartsTheProgramHiddenAndDisablingRemovesIt) {
    auto startup = registration("/opt/Pelvaro/brismal");
    EXPECT_FALSE(await(startup->isEnabled()));
    EXPECT_TRUE(await(startup->enable()));
    EXPECT_TRUE(await(startup->isEnabled()));
    EXPECT_TRUE(entryText().contains("\nExec=\"/opt/Pelvaro/brismal\" --hidden\n"));
    EXPECT_TRUE(entryText().startsWith("[Desktop Entry]\n"));

    // Another copy of the program, or the user's switch, counts as not enabled.
    EXPECT_FALSE(await(registration("/home/me/brismal")->isEnabled()));
    writeEntry(entryText() + "Hidden=true\n");
    EXPECT_FALSE(await(startup->isEnabled()));
    writeEntry(
        entryText().replace("X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false"));
    EXPECT_FALSE(await(startup->isEnabled()));

    EXPECT_TRUE(await(startup->disable()));
    EXPECT_FALSE(QFile::exists(entry()));
    EXPECT_TRUE(await(startup->disable()));
}

TEST_F(StartupRegistrationTest, APathWithReservedCharactersStaysOneWordThatRunsNothingElse) {
    const std::string path = "/opt/My \"Apps\"/$HOME/`id`/100%/back\\slash/brismal";
    auto startup = registration(path);
    ASSERT_TRUE(await(startup->enable()));
    EXPECT_TRUE(entryText().contains(
        R"(Exec="/opt/My \\"Apps\\"/\\$HOME/\\`id\\`/100%%/back\\\\slash/brismal" --hidden)"))
        << entryText().toStdString();
    EXPECT_TRUE(await(startup->isEnabled()));
}

TEST_F(StartupRegistrationTest, ChangesTheSystemRefusesFail) {
    // A file where the autostart folder should be, and a folder where the entry should be.
    QFile blocker(folder());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_ANY_THROW(await(registration("/opt/brismal")->enable()));
    ASSERT_TRUE(QFile::remove(folder()));
    ASSERT_TRUE(QDir().mkpath(entry() + QStringLiteral("/inside")));
    EXPECT_ANY_THROW(await(registration("/opt/brismal")->disable()));
}

TEST_F(StartupRegistrationTest, AnEntryInPlaceIsReportedEnabledThoughItsFolderCouldNotBeFlushed) {
    // The folder may be written and searched but not read, so the flush after the rename cannot
    // open it; the entry is in place all the same. Root opens it whatever its mode: the
    // registration then runs as an ordinary user.
    ASSERT_TRUE(QDir().mkpath(folder()));
    ASSERT_EQ(::chmod(QFile::encodeName(m_dir.path()).constData(), 0711), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(folder()).constData(), 0333), 0);
    const struct Restore {
        QByteArray folder;
        ~Restore() { ::chmod(folder.constData(), 0755); }
    } restore{QFile::encodeName(folder())};

    const auto run = testing_support::runUnprivileged([&] {
        const auto startup = registration("/opt/Pelvaro/brismal");
        std::string report;
        try {
            report = await(startup->enable()) ? "enabled" : "not enabled";
        } catch (const std::exception& error) {
            report = std::string("failed: ") + error.what();
        }
        return report + ", then read as " +
               (await(startup->isEnabled()) ? "enabled" : "not enabled");
    });
    // Giving up root's rights cannot fail for root, and an ordinary user runs as itself.
    ASSERT_TRUE(run.ran) << run.report;
    EXPECT_EQ(run.report, "enabled, then read as enabled");
    EXPECT_TRUE(entryText().contains("\nExec=\"/opt/Pelvaro/brismal\" --hidden\n"));
}

// A write of the entry cut off before its rename leaves its temporary file in the autostart
// folder, which other programs share; the next run's set-up removes it, saying so, and nothing
// of another name: a user's copy of the entry stays.
TEST_F(StartupRegistrationTest, TheSetUpRemovesWhatACutOffWriteOfTheEntryLeft) {
    writeEntry("[Desktop Entry]\n");
    const QString leftover = folder() + QStringLiteral("/.Pelvaro.desktop.pelvaro-pending-Ab3xY9");
    const QStringList kept = {folder() + QStringLiteral("/.Other.desktop.pelvaro-pending-Ab3xY9"),
                              folder() + QStringLiteral("/Other.desktop"),
                              entry() + QStringLiteral(".backup"),
                              entry() + QStringLiteral(".Ab3xY9")};
    for (const QString& path : QStringList{leftover} + kept) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
        file.write("[Desktop");
    }
    const testing_support::CapturedLog log;
    auto startup = registration("/opt/Pelvaro/brismal");
    EXPECT_FALSE(QFile::exists(leftover));
    EXPECT_EQ(log.linesWith({QStringLiteral("removed"), leftover}).size(), 1)
        << log.text().toStdString();
    for (const QString& path : kept)
        EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
    EXPECT_EQ(entryText(), QByteArray("[Desktop Entry]\n"));
}

} // namespace
