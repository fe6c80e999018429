// What the cross-built brismal.exe carries in its resources: the icon group 101 from 16 to 256
// pixels at 32 bits, and the manifest the system reads when it starts the program.
#include "testing/pe_resources/pe_resources.h"

#include <gtest/gtest.h>

namespace {

using namespace testing_pe;

TEST(WindowsProgramResources, theIconGroupHoldsEverySizeFrom16To256At32Bits) {
    const auto group = iconGroup(readResourcesOf(QStringLiteral(PELVARO_WINDOWS_PROGRAM)), 101);
    ASSERT_TRUE(group);
    std::vector<int> sizes;
    for (const IconImage& image : *group) {
        sizes.push_back(image.width);
        EXPECT_EQ(image.height, image.width);
        EXPECT_EQ(image.bitsPerPixel, 32) << image.width;
        EXPECT_EQ(image.declaredBits, 32) << image.width;
    }
    EXPECT_EQ(sizes, (std::vector<int>{16, 20, 24, 32, 40, 48, 64, 96, 128, 256}));
}

TEST(WindowsProgramResources, theManifestAsksForTheUsersRightsPerMonitorDpiAndWindows10) {
    const Resources resources = readResourcesOf(QStringLiteral(PELVARO_WINDOWS_PROGRAM));
    const auto manifest = resources.find({resource_types::manifest, 1});
    ASSERT_NE(manifest, resources.end());
    const ManifestRequests requests = readManifest(manifest->second);
    EXPECT_EQ(requests.executionLevel, QStringLiteral("asInvoker"));
    EXPECT_EQ(requests.uiAccess, QStringLiteral("false"));
    EXPECT_EQ(requests.dpiAwareness, QStringLiteral("PerMonitorV2"));
    EXPECT_TRUE(
        requests.supportedOs.contains(QStringLiteral("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}")))
        << requests.supportedOs.join(u' ').toStdString();
    // One manifest only: a second one (a toolchain's default) would leave which one counts open.
    int manifests = 0;
    for (const auto& [key, data] : resources)
        manifests += key.first == resource_types::manifest;
    EXPECT_EQ(manifests, 1);
}

} // namespace
