/*
 * Chooses the folder for the XDG autostart entry and leaves the registration itself to
 * makeAutostartEntry.
 */
#include "brismal/shell/startup_registration.h"

#include <QDir>

namespace brismal {

namespace {

QString defaultAutostartFolder() {
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME counts as unset, as the XDG base directory rules ask.
    if (config.startsWith(u'/'))
        return config + QStringLiteral("/autostart");
    return QDir::homePath() + QStringLiteral("/.config/autostart");
}

} // namespace

std::unique_ptr<PluginStartup> makeSystemStartup(StartupRegistrationOptions options) {
    return makeAutostartEntry(options.location.isEmpty() ? defaultAutostartFolder()
                                                         : options.location);
}

} // namespace brismal
