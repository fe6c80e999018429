// The install hand-off's helper on Windows: Windows PowerShell from the system folder, given the
// script by a path its -File reads literally.
#include "brismal/updates/update_installer.h"

#include "platform/file_system.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QString argumentAfter(const QStringList& arguments, const QString& name) {
    const qsizetype at = arguments.indexOf(name);
    // An absent or last name gives a null string, which equals none of the non-empty values
    // expected below, so a missing argument fails the test instead of reading past the end.
    return at >= 0 && at + 1 < arguments.size() ? arguments[at + 1] : QString();
}

TEST(DesktopInstallerHelperWin, RunsWindowsPowerShellOnTheFoldersScriptAndHandOff) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("install-1"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const auto helper = brismal::desktopInstallerHelper(folder);
    EXPECT_EQ(helper.scriptName, QStringLiteral("install.ps1"));
    EXPECT_EQ(helper.asset, QStringLiteral(":/brismal/assets/updates/install.ps1"));
    // Windows paths ignore case and SystemRoot may be spelled in any, so both sides are lowered
    // first.
    EXPECT_EQ(
        helper.executable.toLower(),
        QDir::toNativeSeparators(qEnvironmentVariable("SystemRoot") +
                                 QStringLiteral("/System32/WindowsPowerShell/v1.0/powershell.exe"))
            .toLower());
    EXPECT_EQ(argumentAfter(helper.arguments, QStringLiteral("-File")),
              QDir::toNativeSeparators(folder + QStringLiteral("/install.ps1")));
    EXPECT_EQ(argumentAfter(helper.arguments, QStringLiteral("-Config")),
              QDir::toNativeSeparators(folder + QStringLiteral("/install.json")));
    EXPECT_EQ(argumentAfter(helper.arguments, QStringLiteral("-ExecutionPolicy")),
              QStringLiteral("Bypass"));
}

TEST(DesktopInstallerHelperWin, AFolderWithBracketsIsGivenByItsShortNameOfTheSameFolder) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The brackets sit in the parent's name, so shortening only the last part, install-1, would
    // leave them in.
    const QString folder = dir.filePath(QStringLiteral("Ann [work] updates/install-1"));
    // Windows gives a short name only for a path that exists, so the folder is made before the
    // helper is asked for.
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString script =
        argumentAfter(brismal::desktopInstallerHelper(folder).arguments, QStringLiteral("-File"));
    EXPECT_FALSE(script.contains(u'[') || script.contains(u']')) << script.toStdString();
    EXPECT_TRUE(script.endsWith(QStringLiteral("\\install.ps1"))) << script.toStdString();
    const QString scriptFolder = QFileInfo(QDir::fromNativeSeparators(script)).path();
    // The short and long spellings differ as text, so the folders are compared by the identity the
    // file system reports; this shows that the short path leads to the same place.
    EXPECT_EQ(platform::hostFileSystem().status(scriptFolder).identity,
              platform::hostFileSystem().status(folder).identity);
}

} // namespace
