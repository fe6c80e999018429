/*
 * Reads the ProductVersion entry of the running program's version resource as UTF-8; an unreadable
 * one gives an empty string.
 */
#include "brismal/updates/running_version.h"

#include "platform/win32/version_resource.h"

#include <QString>

namespace brismal {

std::string runningProductVersion() {
    const auto version =
        platform::win32::versionString(platform::win32::currentProgramPath(), L"ProductVersion");
    return version ? QString::fromStdWString(*version).toStdString() : std::string();
}

} // namespace brismal
