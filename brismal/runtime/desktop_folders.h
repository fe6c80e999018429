#pragma once

#include <QString>

namespace brismal {

// The per-user folder for local application data (Windows: LOCALAPPDATA; POSIX: XDG_DATA_HOME,
// else ~/.local/share); empty when this environment names none.
QString localApplicationDataFolder();

// The company's folder in the local application-data folder; empty when there is none.
QString companyLocalFolder();

// The user's profile folder (Windows: USERPROFILE; POSIX: HOME, when absolute); empty when unset.
QString userProfileFolder();

} // namespace brismal
