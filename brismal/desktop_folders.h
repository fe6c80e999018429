#pragma once

#include <QString>

namespace brismal {

// The per-user folder for local application data (Windows: LOCALAPPDATA; POSIX: XDG_DATA_HOME,
// else ~/.local/share); empty when this environment names none.
QString localApplicationDataFolder();

// The user's profile folder (Windows: USERPROFILE; POSIX: HOME); empty when unset.
QString userProfileFolder();

} // namespace brismal
