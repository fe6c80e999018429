/*
 * Checks how the folders follow from HOME and XDG_DATA_HOME: an absolute XDG_DATA_HOME decides,
 * otherwise .local/share under an absolute HOME, otherwise the result is an empty string.
 * ScopedEnvironment puts the old variables back after each test.
 */
#include "brismal/runtime/desktop_folders.h"

#include "tests/brismal/desktop_runtime_fixture.h"

#include <gtest/gtest.h>

namespace brismal_tests {
namespace {

TEST(DesktopFolders, TheCompanysFolderIsInTheUsersDataFolder) {
    ScopedEnvironment environment;
    environment.set("HOME", QStringLiteral("/h/"));
    environment.set("XDG_DATA_HOME", QStringLiteral("/x/data/"));
    EXPECT_EQ(brismal::companyLocalFolder(), QStringLiteral("/x/data/Tarnhollow"));
    // Without XDG_DATA_HOME the path is built from HOME: /h/ gives /h, then /h/.local/share.
    environment.unset("XDG_DATA_HOME");
    EXPECT_EQ(brismal::userProfileFolder(), QStringLiteral("/h"));
    EXPECT_EQ(brismal::localApplicationDataFolder(), QStringLiteral("/h/.local/share"));
    EXPECT_EQ(brismal::companyLocalFolder(), QStringLiteral("/h/.local/share/Tarnhollow"));
}

TEST(DesktopFolders, ARelativeHomeNamesNoFolder) {
    ScopedEnvironment environment;
    environment.unset("XDG_DATA_HOME");
    environment.set("HOME", QStringLiteral("relative/home"));
    EXPECT_EQ(brismal::userProfileFolder(), QString());
    EXPECT_EQ(brismal::localApplicationDataFolder(), QString());
    EXPECT_EQ(brismal::companyLocalFolder(), QString());
    // HOME is still relative here, so an absolute XDG_DATA_HOME is enough by itself.
    environment.set("XDG_DATA_HOME", QStringLiteral("/x/data"));
    EXPECT_EQ(brismal::companyLocalFolder(), QStringLiteral("/x/data/Tarnhollow"));
}

} // namespace
} // namespace brismal_tests
