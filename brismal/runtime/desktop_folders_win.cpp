#include "brismal/runtime/desktop_folders.h"

#include "platform/windows_path.h"

#include <QDir>

namespace brismal {

namespace {

// A relative value names no folder of its own: it would land wherever the program was started.
QString folderVariable(const char* name) {
    const QString folder = qEnvironmentVariable(name);
    return platform::winpath::isAbsolute(folder) ? QDir::cleanPath(folder) : QString();
}

} // namespace

QString localApplicationDataFolder() {
    return folderVariable("LOCALAPPDATA");
}

QString userProfileFolder() {
    return folderVariable("USERPROFILE");
}

} // namespace brismal
