#include "brismal/runtime/desktop_folders.h"

#include <QDir>

namespace brismal {

QString localApplicationDataFolder() {
    const QString folder = qEnvironmentVariable("LOCALAPPDATA");
    return folder.isEmpty() ? QString() : QDir::cleanPath(folder);
}

QString userProfileFolder() {
    const QString folder = qEnvironmentVariable("USERPROFILE");
    return folder.isEmpty() ? QString() : QDir::cleanPath(folder);
}

} // namespace brismal
