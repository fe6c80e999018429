/*
 * Reads strings back with versionString from a child program that carries them, and expects
 * std::nullopt where the string, the resource or the file itself is absent.
 */
#include "platform/win32/version_resource.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>

namespace pelvaro::win32_tests {
namespace {

using platform::win32::versionString;

TEST(VersionResource, theStringsOfAProgramBuiltWithWindresComeBack) {
    const std::wstring child = besideThisProgram(L"win32_test_child.exe");
    EXPECT_EQ(versionString(child, L"ProductVersion"), L"2.1.0+2026100904");
    EXPECT_EQ(versionString(child, L"ProductName"), L"Pelvaro");
    EXPECT_EQ(versionString(child, L"CompanyName"), L"Pelvaro Test Makers");
    EXPECT_EQ(versionString(child, L"LegalTrademarks"), std::nullopt);
}

// The test program itself serves as the file without a version resource, so giving it one would
// break the first check.
TEST(VersionResource, aProgramWithoutOneOrAMissingFileGivesNone) {
    EXPECT_EQ(versionString(platform::win32::currentProgramPath(), L"ProductVersion"),
              std::nullopt);
    TemporaryFolder folder;
    EXPECT_EQ(versionString(folder.file(L"missing.exe"), L"ProductVersion"), std::nullopt);
    // This ties the test to the file name win32_tests.exe.
    EXPECT_EQ(platform::win32::currentProgramPath(), besideThisProgram(L"win32_tests.exe"));
}

} // namespace
} // namespace pelvaro::win32_tests
