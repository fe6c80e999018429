/*
 * Checks that the folders come from LOCALAPPDATA and USERPROFILE, with forward slashes and no
 * trailing one, and that a missing, empty or relative value gives an empty string rather than a
 * path that depends on the current directory.
 */
#include "brismal/runtime/desktop_folders.h"
#include "testing/test_main/scoped_variable.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <optional>

namespace {

using testing_support::ScopedVariable;

TEST(DesktopFoldersWin, TheCompanysFolderIsInTheLocalApplicationDataFolder) {
    const ScopedVariable local("LOCALAPPDATA", QByteArray("C:\\Users\\me\\AppData\\Local\\"));
    const ScopedVariable profile("USERPROFILE", QByteArray("C:\\Users\\me"));
    EXPECT_EQ(brismal::localApplicationDataFolder(), QStringLiteral("C:/Users/me/AppData/Local"));
    EXPECT_EQ(brismal::userProfileFolder(), QStringLiteral("C:/Users/me"));
    EXPECT_EQ(brismal::companyLocalFolder(),
              QStringLiteral("C:/Users/me/AppData/Local/Tarnhollow"));
}

TEST(DesktopFoldersWin, WithoutTheVariablesThereIsNoFolder) {
    const ScopedVariable local("LOCALAPPDATA", std::nullopt);
    // An empty value counts the same as none; joined blindly it would leave a path with nothing in
    // front of the company's folder.
    const ScopedVariable profile("USERPROFILE", QByteArray());
    EXPECT_EQ(brismal::localApplicationDataFolder(), QString());
    EXPECT_EQ(brismal::userProfileFolder(), QString());
    EXPECT_EQ(brismal::companyLocalFolder(), QString());
}

TEST(DesktopFoldersWin, ARelativeFolderNamesNoFolder) {
    // C:folder has a drive but no root: Windows resolves it against the current directory of that
    // drive, so a drive letter alone does not make a path absolute.
    for (const char* relative : {"relative\\folder", "C:folder", "."}) {
        SCOPED_TRACE(relative);
        const ScopedVariable local("LOCALAPPDATA", QByteArray(relative));
        const ScopedVariable profile("USERPROFILE", QByteArray(relative));
        EXPECT_EQ(brismal::localApplicationDataFolder(), QString());
        EXPECT_EQ(brismal::userProfileFolder(), QString());
        EXPECT_EQ(brismal::companyLocalFolder(), QString());
    }
}

} // namespace
