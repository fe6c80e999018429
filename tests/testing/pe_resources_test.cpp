// The resource reader over the Windows programs that mingw-w64 built for the Win32 suite: the
// test program carries the program's icon group, its child a version resource and no icon.
#include "testing/pe_resources/pe_resources.h"

#include <QCoreApplication>
#include <QFile>

#include <gtest/gtest.h>

namespace {

using namespace testing_pe;

// The macro has to expand to a string literal, because it is joined to the slash at compile time.
QString win32Program(const char* name) {
    return QStringLiteral(PELVARO_WIN32_BUILD_DIR "/") + QString::fromLatin1(name);
}

TEST(PeResources, theIconGroupListsEveryImageAsItsOwnDataDescribesIt) {
    const Resources resources = readResourcesOf(win32Program("win32_tests.exe"));
    const auto group = iconGroup(resources, 101);
    // A missing group stops the test here, since the loop below dereferences the optional.
    ASSERT_TRUE(group);
    std::vector<int> sizes;
    for (const IconImage& image : *group) {
        sizes.push_back(image.width);
        EXPECT_EQ(image.height, image.width);
        EXPECT_EQ(image.bitsPerPixel, 32) << image.width;
        EXPECT_EQ(image.declaredBits, 32) << image.width;
        // An icon directory stores a width in one byte, where 256 does not fit and is written as
        // 0. So 48 % 256 stays 48, while 256 % 256 gives the expected 0.
        EXPECT_EQ(image.declaredSize, image.width % 256) << image.width;
        // Only the largest is compressed.
        EXPECT_EQ(image.png, image.width == 256) << image.width;
    }
    // Comparing whole vectors pins the order of the images and rules out extra or repeated sizes.
    EXPECT_EQ(sizes, (std::vector<int>{16, 20, 24, 32, 40, 48, 64, 96, 128, 256}));
    // An id that the program lacks gives an empty optional, not an exception.
    EXPECT_EQ(iconGroup(resources, 102), std::nullopt);
}

TEST(PeResources, aProgramWithoutAnIconHasItsOtherResourcesAndNoGroup) {
    const Resources resources = readResourcesOf(win32Program("win32_test_child.exe"));
    const auto version = resources.find({resource_types::version, 1});
    // The search below passes its length explicitly because UTF-16 text of this kind has a zero in
    // every second byte, which would end a C string at once. The 16 characters take 32 bytes.
    ASSERT_NE(version, resources.end());
    // The version block's strings are UTF-16.
    EXPECT_TRUE(version->second.contains(
        QByteArray(reinterpret_cast<const char*>(u"2.1.0+2026100904"), 32)));
    EXPECT_EQ(iconGroup(resources, 101), std::nullopt);
}

TEST(PeResources, aFileThatIsNotAWindowsProgramIsRefused) {
    // The running test binary stands for a complete, well-formed file of another format.
    EXPECT_THROW(readResourcesOf(QCoreApplication::applicationFilePath()), MalformedImage);
    // The signature alone is not enough: the data ends before the rest of the header.
    EXPECT_THROW(readResources(QByteArray("MZ")), MalformedImage);
    QFile file(win32Program("win32_tests.exe"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Its headers whole, its sections cut off.
    const QByteArray cut = file.read(1024);
    EXPECT_THROW(readResources(cut), MalformedImage);
}

TEST(PeResources, aManifestsRequestsAreRead) {
    // The awareness value is padded with spaces and expected without them, and the two supported
    // systems are expected in document order.
    const ManifestRequests requests = readManifest(R"(<?xml version="1.0"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3"><security><requestedPrivileges>
    <requestedExecutionLevel level="requireAdministrator" uiAccess="true"/>
  </requestedPrivileges></security></trustInfo>
  <application xmlns="urn:schemas-microsoft-com:asm.v3"><windowsSettings>
    <dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings"> System </dpiAwareness>
  </windowsSettings></application>
  <compatibility xmlns="urn:schemas-microsoft-com:compatibility.v1"><application>
    <supportedOS Id="{a}"/><supportedOS Id="{b}"/>
  </application></compatibility>
</assembly>)");
    EXPECT_EQ(requests.executionLevel, QStringLiteral("requireAdministrator"));
    EXPECT_EQ(requests.uiAccess, QStringLiteral("true"));
    EXPECT_EQ(requests.dpiAwareness, QStringLiteral("System"));
    EXPECT_EQ(requests.supportedOs, (QStringList{QStringLiteral("{a}"), QStringLiteral("{b}")}));
    // Markup that is not well formed is reported with the same exception type as a broken program
    // image.
    EXPECT_THROW(readManifest("<assembly><unclosed></assembly>"), MalformedImage);
}

} // namespace
