/*
 * Clears finished downloads and install folders out of the updates folder. Each entry is first
 * tied to a release, an archive by its name and an install folder by its "install.json", and that
 * release is then compared with the running build. An entry that cannot be tied to a release, or
 * whose release cannot be compared, is kept.
 */
#include "brismal/updates/updates_folder.h"

#include "brismal/updates/desktop_release.h"
#include "platform/json.h"
#include "platform/regex.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace brismal {
namespace {

// The most bytes of an "install.json" that are parsed.
constexpr qint64 handOffLimit = 64 * 1024;

// The release an archive or its partial download belongs to, read from the name the download
// gives it.
std::optional<DesktopRelease> releaseOfArchive(const QString& name) {
    const platform::Regex pattern(R"(Pelvaro-windows-(\d+\.\d+\.\d+)-(\d+)\.zip(\.partial)?)");
    const std::string text = name.toStdString();
    const std::optional<platform::RegexMatch> match = pattern.firstMatch(text);
    // The pattern is not anchored, so the match must be shown to cover the whole name. A name
    // ending in "-1.4.2-57.zip.partial" gives version 1.4.2 and code 57, while the same name with
    // ".bak" after it is refused.
    if (!match || match->position != 0 || match->length != text.size())
        return std::nullopt;
    bool number = false;
    // The pattern admits any number of digits, so a code too large for 64 bits fails here and the
    // file is kept.
    const qint64 code = QString::fromStdString(*match->groups[2]).toLongLong(&number);
    if (!number)
        return std::nullopt;
    DesktopRelease release;
    release.versionName = *match->groups[1];
    release.versionCode = code;
    return release;
}

// The release an install folder was made for, from its "install.json".
std::optional<DesktopRelease> releaseOfInstallFolder(const QDir& folder) {
    QFile file(folder.filePath(QStringLiteral("install.json")));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    try {
        // One byte past the limit is read, so that a larger file reaches the parser as 65,537
        // bytes and breaks its limit instead of being cut to a length that would pass.
        const platform::json::object handOff = platform::parseJsonObject(
            file.read(handOffLimit + 1).toStdString(), {.maxBytes = handOffLimit, .maxDepth = 8});
        const platform::json::string* name = platform::jsonString(handOff, "versionName");
        const std::optional<std::int64_t> code = platform::jsonInteger(handOff, "versionCode");
        if (!name || !code)
            return std::nullopt;
        DesktopRelease release;
        release.versionName = std::string(*name);
        release.versionCode = *code;
        return release;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Doubt counts as not done: no release, or versions that newerThan cannot compare, give false, and
// the caller then keeps the entry.
bool doneWith(const std::optional<DesktopRelease>& release, const RunningBuild& running) {
    if (!release)
        return false;
    try {
        return !release->newerThan(running.version, running.build);
    } catch (const std::exception&) {
        return false;
    }
}

// An attempt that failed keeps its folder, with what the helper and the program wrote there.
bool attemptFailed(const QDir& folder) {
    return QFileInfo::exists(folder.filePath(QStringLiteral("cancelled"))) ||
           QFileInfo::exists(folder.filePath(QStringLiteral("failed")));
}

} // namespace

void removeFinishedUpdates(const QString& folder, const RunningBuild& running,
                           const std::optional<QString>& keepArchive) {
    const QDir updates(folder);
    // Only the file name is compared, so keepArchive may be given with any folder in front of it.
    const QString kept = keepArchive ? QFileInfo(*keepArchive).fileName() : QString();
    const QFileInfoList entries =
        updates.entryInfoList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        // isFile and isDir look through a link to its target, so links are left out before either
        // is asked.
        if (entry.isSymLink())
            continue;
        const QString name = entry.fileName();
        if (entry.isFile()) {
            const std::optional<DesktopRelease> release = releaseOfArchive(name);
            // With an archive to keep, other archives go even when their release is newer than the
            // running build, the kept archive's own ".partial" among them. The kept archive itself
            // still goes once its release is not newer.
            const bool another = keepArchive && name != kept;
            if (release && (another || doneWith(release, running)))
                QFile::remove(entry.filePath());
        } else if (entry.isDir() && name.startsWith(QStringLiteral("install-"))) {
            const QDir install(entry.filePath());
            // A folder whose release is newer than the running build fails doneWith and stays, so
            // an install still under way is not removed.
            if (!attemptFailed(install) && doneWith(releaseOfInstallFolder(install), running))
                QDir(entry.filePath()).removeRecursively();
        }
    }
}

} // namespace brismal
