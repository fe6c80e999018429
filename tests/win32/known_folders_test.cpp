/*
 * Checks that the reported roaming application data folder exists as a directory and that its path
 * starts with the USERPROFILE value.
 */
#include "platform/win32/known_folders.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace pelvaro::win32_tests {
namespace {

TEST(KnownFolders, theRoamingApplicationDataFolderIsAFolderOfThisUser) {
    const auto folder = platform::win32::roamingApplicationDataFolder();
    ASSERT_TRUE(folder);
    const DWORD attributes = ::GetFileAttributesW(folder->c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
    wchar_t profile[MAX_PATH];
    ASSERT_GT(::GetEnvironmentVariableW(L"USERPROFILE", profile, MAX_PATH), 0u);
    // rfind from position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(folder->rfind(profile, 0), 0u) << "not below the profile";
}

} // namespace
} // namespace pelvaro::win32_tests
