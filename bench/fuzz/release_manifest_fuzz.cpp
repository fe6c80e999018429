// The update service's release manifest, as the desktop reads it before offering a download: a
// release it accepts must hold every rule, and comparing it with a running version must give an
// answer or a format error.
#include "brismal/updates/desktop_release.h"
#include "platform/json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    brismal::DesktopRelease release;
    try {
        release = brismal::DesktopRelease::parseText(text, 65'536);
    } catch (const brismal::UpdateFormatError&) {
        return 0;
    } catch (const platform::JsonParseError&) {
        return 0;
    }
    const QUrl& url = release.url;
    if (release.platform != "windows" || release.versionCode < 1 || release.bytes < 1 ||
        release.sha256.size() != 64 || !url.isValid() || url.scheme() != QStringLiteral("https") ||
        url.host() != QStringLiteral("files.tarnhollow.com") || !url.userInfo().isEmpty())
        std::abort();
    try {
        (void)release.newerThan("1.2.3", 7);
    } catch (const brismal::UpdateFormatError&) {
    }
    if (release.archiveFileName().isEmpty())
        std::abort();
    return 0;
}
