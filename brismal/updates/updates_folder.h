#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <string>

namespace brismal {

// The version and build the program runs, against which the updates folder's releases are
// judged.
struct RunningBuild {
    std::string version;
    std::int64_t build = 0;
};

// Removes from the updates folder what releases that are done with leave there: the archives
// and partial downloads of releases not newer than `running` (and, when `keepArchive` names the
// archive just downloaded, every other one), and the install folders of such releases whose
// attempt ended well. An install folder with a "cancelled" or "failed" file stays, and so does
// every entry the updater did not name. What cannot be removed stays for the next time. Touches
// only the file system: may run on a worker.
void removeFinishedUpdates(const QString& folder, const RunningBuild& running,
                           const std::optional<QString>& keepArchive = std::nullopt);

} // namespace brismal
