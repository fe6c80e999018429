#pragma once

#include "brismal/shell/shell_plugins.h"

#include <QString>

#include <memory>
#include <optional>
#include <string>

namespace brismal {

struct StartupRegistrationOptions {
    // POSIX: the autostart folder; empty: "autostart" in XDG_CONFIG_HOME, else in ~/.config.
    // Windows: the registry subtree under the current user that holds the two keys; empty:
    // "Software\Microsoft\Windows\CurrentVersion".
    QString location;
};

// The system's launch-at-startup registration for the current user. Windows: the `Run` value
// (the quoted executable, a space and the arguments) and its `StartupApproved\Run` value, whose
// odd first byte means the user switched the entry off. Elsewhere: an XDG autostart entry whose
// Exec line starts the same command, switched off by the user with Hidden=true or
// X-GNOME-Autostart-enabled=false. The registry-like operations fail with
// platform::FileSystemError (or the system's error) when the system refuses them.
std::unique_ptr<PluginStartup> makeSystemStartup(StartupRegistrationOptions options = {});

// An XDG autostart entry in `folder`, on every system: the POSIX registration, and the one an
// acceptance run keeps inside its own home.
std::unique_ptr<PluginStartup> makeAutostartEntry(QString folder);

} // namespace brismal
