/*
 * Finds native Codex executables one at a time and judges the version text they print. The first
 * call of next() gathers possible paths from the environment in order of preference, and usable()
 * filters them one by one. When they run out, the package folders noted on the way are turned into
 * a second list, which ends with the bundled copy. Because of this a caller that stops early is
 * spared the package lookups. The version functions run nothing themselves: they work on output
 * handed to them, first to accept or reject it, then to explain a rejection.
 */
#include "tolvane/codex/codex_executable.h"

#include "platform/json.h"
#include "platform/regex.h"
#include "tolvane/codex/native_executable.h"

#include <QCoreApplication>
#include <QDir>
#include <QSet>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace tolvane::codex {

using platform::EntryType;
using namespace Qt::StringLiterals;

QString toString(CodexExecutableSource source) {
    switch (source) {
    case CodexExecutableSource::configured:
        return QStringLiteral("CodexExecutableSource.configured");
    case CodexExecutableSource::desktop:
        return QStringLiteral("CodexExecutableSource.desktop");
    case CodexExecutableSource::standalone:
        return QStringLiteral("CodexExecutableSource.standalone");
    case CodexExecutableSource::bundled:
        return QStringLiteral("CodexExecutableSource.bundled");
    }
    // Reached only with a value outside the enumerators.
    return {};
}

namespace {

// Paths in the order they were first added, each once (exact comparison).
class OrderedPaths {
public:
    void add(const QString& path) {
        if (!m_seen.contains(path)) {
            m_seen.insert(path);
            m_paths.append(path);
        }
    }
    bool contains(const QString& path) const { return m_seen.contains(path); }
    const QStringList& paths() const { return m_paths; }

private:
    // The list holds the order and the set answers lookups. Both hold the same paths, so add() has
    // to stay the one place that changes them.
    QStringList m_paths;
    QSet<QString> m_seen;
};

bool equalsIgnoringCase(const QString& a, const QStringView b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// A failing folder listing or link resolution cuts its own step short and nothing more.
template <typename Step> void guarded(Step step) {
    // What the step stored before the exception stays. Other exceptions pass through and end the
    // stream in CodexCandidateStream::next().
    try {
        step();
    } catch (const platform::FileSystemError&) {
    }
}

} // namespace

// Everything one search remembers between two calls of next(). The file system is held by
// reference, so it must outlive the stream.
struct CodexCandidateStream::State {
    // Phases move forward only. A search for desktop copies goes from places straight to ended.
    enum class Phase { unstarted, places, packages, ended };

    bool desktopOnly;
    CodexEnvironment environment;
    CodexSearchLayout layout;
    const platform::FileSystem& fileSystem;
    // Refers to the object behind layout.rules, so layout must be declared, and thereby
    // initialised, before this member.
    const CodexSearchPathRules& rules;

    Phase phase = Phase::unstarted;
    std::optional<QString> override;
    OrderedPaths places;
    // Those of the places that count as desktop copies; next() derives the source of a candidate
    // from this set.
    QSet<QString> desktopPaths;
    OrderedPaths packageFolders;
    // Used by isVoltaShimFolder() to turn away launchers, besides leading to package folders.
    OrderedPaths voltaHomes;
    std::vector<std::pair<QString, CodexExecutableSource>> packageCandidates;
    qsizetype nextPlace = 0;
    std::size_t nextPackageCandidate = 0;
    // Holds resolved paths, so two links to one executable give one candidate, with the path and
    // source of the first.
    QSet<QString> yielded;

    State(bool desktopOnly, CodexEnvironment environment, CodexSearchLayout layout,
          const platform::FileSystem& fileSystem)
        : desktopOnly(desktopOnly)
        , environment(std::move(environment))
        , layout(std::move(layout))
        , fileSystem(fileSystem)
        , rules(*this->layout.rules) {}

    std::optional<QString> value(const char16_t* name) const {
        return environmentValue(environment, QString::fromUtf16(name));
    }

    QString join(const QString& folder, const QStringList& names) const {
        return rules.joinAll(folder, names);
    }

    bool isFolder(const QString& path) const {
        return fileSystem.targetType(path) == EntryType::folder;
    }

    // The direct sub-folders of `folder` (links to folders included), in listing order.
    QStringList subFolders(const QString& folder) const {
        QStringList found;
        guarded([&] {
            if (!isFolder(folder))
                return;
            // A link needs a second lookup, because the listing gives the type of the link and not
            // of what it points to. If the listing fails midway, the folders found so far are
            // still returned.
            for (const platform::FolderEntry& entry : fileSystem.listFolder(folder)) {
                const QString path = rules.join(folder, entry.name);
                if (entry.type == EntryType::folder ||
                    (entry.type == EntryType::link && isFolder(path)))
                    found.append(path);
            }
        });
        return found;
    }

    // Tries both the plain executable name and the name used inside release packages, for WinGet
    // and Scoop folders alike.
    void addPackageCandidates(const QString& folder) {
        places.add(rules.join(folder, layout.executableName));
        places.add(rules.join(folder, layout.names.packageExecutable));
    }

    // npm puts global packages in node_modules right below the prefix on Windows and below lib
    // elsewhere. Both are noted without looking at the disk, since a folder that does not exist
    // merely yields candidates that usable() drops.
    void addNpmFolders(const QString& prefix) {
        packageFolders.add(join(prefix, {u"node_modules"_s, u"@openai"_s, u"codex"_s}));
        packageFolders.add(join(prefix, {u"lib"_s, u"node_modules"_s, u"@openai"_s, u"codex"_s}));
    }

    void addVoltaHome(const QString& home) {
        voltaHomes.add(home);
        const QString image =
            join(home, {u"tools"_s, u"image"_s, u"packages"_s, u"@openai"_s, u"codex"_s});
        addNpmFolders(image);
    }

    // The entries of PATH in order, trimmed and without enclosing quotes: "C:\tools" in quotes
    // gives C:\tools.
    QStringList searchPathEntries() const {
        QStringList entries;
        const QString path = value(u"PATH").value_or(QString());
        for (QString part : path.split(layout.searchPathSeparator)) {
            part = part.trimmed();
            // The size check keeps a lone quote mark, which both starts and ends with one, from
            // being taken for a pair.
            if (part.size() >= 2 && part.startsWith(u'"') && part.endsWith(u'"'))
                part = part.mid(1, part.size() - 2);
            // A relative entry would make discovery run whatever lies below the current folder.
            if (part.isEmpty() || !rules.isAbsolute(part))
                continue;
            entries.append(part);
        }
        return entries;
    }

    // Fills places and packageFolders. The order of the steps is the order of preference, since
    // OrderedPaths keeps the first position of a repeated path. It has to finish before the first
    // candidate is judged, because a Volta home found late in PATH also decides which earlier
    // places are launchers.
    void collect() {
        // Added first, so a configured executable is tried before all others. An empty variable
        // counts as unset.
        override = value(u"PELVARO_CODEX_EXECUTABLE");
        if (override)
            places.add(*override);

        const std::optional<QString> localAppData = value(u"LOCALAPPDATA");
        if (localAppData) {
            std::vector<std::pair<QString, platform::FileTime>> versions;
            const QString appBin = join(*localAppData, {u"OpenAI"_s, u"Codex"_s, u"bin"_s});
            for (const QString& version : subFolders(appBin)) {
                // Guarded for each version, so one unreadable folder does not hide the others.
                guarded([&] {
                    const QString executable = rules.join(version, layout.executableName);
                    if (fileSystem.targetType(executable) == EntryType::file)
                        versions.emplace_back(executable, fileSystem.modificationTime(executable));
                });
            }
            // Newest first by modification time; equal times keep the listing order.
            std::stable_sort(versions.begin(), versions.end(),
                             [](const auto& a, const auto& b) { return a.second > b.second; });
            for (const auto& version : versions)
                places.add(version.first);
        }
        // This must run before further places are added, because whatever is in the list now,
        // apart from the override, is marked as a desktop copy. An override that names a desktop
        // executable therefore stays configured.
        for (const QString& place : places.paths()) {
            if (place != override)
                desktopPaths.insert(place);
        }

        if (localAppData) {
            places.add(join(*localAppData,
                            {u"Microsoft"_s, u"WinGet"_s, u"Links"_s, layout.executableName}));
            const QString packages =
                join(*localAppData, {u"Microsoft"_s, u"WinGet"_s, u"Packages"_s});
            for (const QString& package : subFolders(packages))
                addPackageCandidates(package);
        }

        const std::optional<QString> userProfile = value(u"USERPROFILE");
        // The folder named by SCOOP goes before the default one in the user's profile.
        std::vector<QString> scoopRoots;
        if (auto scoop = value(u"SCOOP"))
            scoopRoots.push_back(*scoop);
        if (userProfile)
            scoopRoots.push_back(rules.join(*userProfile, u"scoop"_s));
        for (const QString& root : scoopRoots)
            addPackageCandidates(join(root, {u"apps"_s, u"codex"_s, u"current"_s}));

        if (auto appData = value(u"APPDATA"))
            packageFolders.add(
                join(*appData, {u"npm"_s, u"node_modules"_s, u"@openai"_s, u"codex"_s}));
        // One lookup covers NPM_CONFIG_PREFIX and npm_config_prefix: names ignore case.
        if (auto prefix = value(u"NPM_CONFIG_PREFIX"))
            addNpmFolders(*prefix);
        // Unix-style prefixes that npm may use without any variable naming them; the layout
        // decides whether they apply.
        if (layout.defaultNpmPrefixes) {
            if (auto home = value(u"HOME")) {
                addNpmFolders(rules.join(*home, u".npm-global"_s));
                addNpmFolders(rules.join(*home, u".local"_s));
            }
            addNpmFolders(u"/usr/local"_s);
            addNpmFolders(u"/usr"_s);
        }

        if (auto voltaHome = value(u"VOLTA_HOME"))
            addVoltaHome(*voltaHome);
        if (localAppData)
            addVoltaHome(rules.join(*localAppData, u"Volta"_s));

        std::vector<QString> bunRoots;
        if (auto bun = value(u"BUN_INSTALL"))
            bunRoots.push_back(*bun);
        if (userProfile)
            bunRoots.push_back(rules.join(*userProfile, u".bun"_s));
        for (const QString& root : bunRoots)
            packageFolders.add(join(
                root, {u"install"_s, u"global"_s, u"node_modules"_s, u"@openai"_s, u"codex"_s}));

        std::vector<QString> pnpmHomes;
        if (auto pnpm = value(u"PNPM_HOME"))
            pnpmHomes.push_back(*pnpm);
        if (localAppData)
            pnpmHomes.push_back(rules.join(*localAppData, u"pnpm"_s));
        // Only folders of digits count as pnpm stores: global/5 is taken, global/5-old is not.
        static const platform::Regex digits("^\\d+$");
        for (const QString& home : pnpmHomes) {
            for (const QString& store : subFolders(rules.join(home, u"global"_s))) {
                if (digits.fullMatch(rules.baseName(store).toStdString()))
                    packageFolders.add(join(store, {u"node_modules"_s, u"@openai"_s, u"codex"_s}));
            }
        }

        // Each entry can lead to Codex in several ways. For /usr/local/bin the place is the
        // executable in that folder, and the package folders are node_modules below it and
        // /usr/local/lib/node_modules, the latter reached through the parent.
        for (const QString& entry : searchPathEntries()) {
            const QString parent = rules.parent(entry);
            const QString name = rules.baseName(entry);
            places.add(rules.join(entry, layout.executableName));
            if (equalsIgnoringCase(name, u"shims"))
                addPackageCandidates(join(parent, {u"apps"_s, u"codex"_s, u"current"_s}));
            packageFolders.add(join(entry, {u"node_modules"_s, u"@openai"_s, u"codex"_s}));
            packageFolders.add(
                join(parent, {u"lib"_s, u"node_modules"_s, u"@openai"_s, u"codex"_s}));
            if (equalsIgnoringCase(name, u"bin")) {
                guarded([&] {
                    // Many folders are named bin, so the parent is taken for a Volta home only
                    // when it holds Volta's image of the Codex package. Without this check
                    // usable() would reject executables in ordinary bin folders as launchers.
                    if (isFolder(join(parent, {u"tools"_s, u"image"_s, u"packages"_s, u"@openai"_s,
                                               u"codex"_s})))
                        addVoltaHome(parent);
                });
            }
        }
    }

    // Runs once, after the places are used up, and turns package folders into exact executable
    // paths. Links are resolved here and not in collect(), so a search that succeeds earlier does
    // not pay for it.
    void preparePackages() {
        // An npm launcher on the search path (a link to @openai/codex/bin/codex.js) leads to its
        // package folder, whose platform package holds the native executable.
        for (const QString& place : places.paths()) {
            guarded([&] {
                const QString target = fileSystem.canonicalPath(place);
                const QString bin = rules.parent(target);
                const QString codex = rules.parent(bin);
                // All four names must match, which keeps an unrelated codex.js from adding a
                // folder.
                if (rules.baseName(target) == u"codex.js" && rules.baseName(bin) == u"bin" &&
                    rules.baseName(codex) == u"codex" &&
                    rules.baseName(rules.parent(codex)) == u"@openai")
                    packageFolders.add(codex);
            });
        }
        // A copy, because the loop adds to the list it would otherwise be walking. The given and
        // the resolved folder are both kept: their parents can differ, and the platform package
        // may lie beside either one.
        const QStringList collected = packageFolders.paths();
        for (const QString& folder : collected)
            guarded([&] { packageFolders.add(fileSystem.canonicalPath(folder)); });

        const QString& package = layout.names.npmPackage;
        const QString& triple = layout.names.triple;
        for (const QString& folder : packageFolders.paths()) {
            // The platform package may be nested in the Codex package, lie beside it, or have its
            // vendor folder in the Codex package itself. With two sub-folder names each, one
            // package folder gives six candidates.
            const std::array<QString, 3> vendors = {
                join(folder, {u"node_modules"_s, u"@openai"_s, package, u"vendor"_s}),
                join(rules.parent(folder), {package, u"vendor"_s}),
                rules.join(folder, u"vendor"_s)};
            for (const QString& vendor : vendors) {
                for (const QString& sub : {u"bin"_s, u"codex"_s})
                    packageCandidates.emplace_back(
                        join(vendor, {triple, sub, layout.executableName}),
                        CodexExecutableSource::standalone);
            }
        }
        // Added last, so the bundled copy comes after whatever is installed. An empty directory
        // means there is none.
        if (!layout.bundledDirectory.isEmpty())
            packageCandidates.emplace_back(
                join(layout.bundledDirectory, {triple, u"bin"_s, layout.executableName}),
                CodexExecutableSource::bundled);
    }

    // True for the bin folder of a .volta folder, even when no variable names that home, and for
    // the bin folder of a home noted by collect().
    bool isVoltaShimFolder(const QString& folder) const {
        if (equalsIgnoringCase(rules.baseName(folder), u"bin") &&
            equalsIgnoringCase(rules.baseName(rules.parent(folder)), u".volta"))
            return true;
        const QStringList& homes = voltaHomes.paths();
        return std::any_of(homes.begin(), homes.end(), [&](const QString& home) {
            return rules.samePath(folder, rules.join(home, u"bin"_s));
        });
    }

    // Decides whether a path becomes a candidate; nullopt makes next() go on to the following
    // path. The name and folder checks come first because they need no access to the disk.
    std::optional<CodexExecutableCandidate> usable(const QString& path,
                                                   CodexExecutableSource source) {
        // This holds for the configured path too: where the layout asks for .exe, a codex.cmd is
        // dropped.
        if (layout.requireExeExtension && !path.endsWith(u".exe"_s, Qt::CaseInsensitive))
            return std::nullopt;
        // Shims and Volta's launchers start Codex through a script runtime.
        const QString folder = rules.parent(path);
        if (equalsIgnoringCase(rules.baseName(folder), u"shims") || isVoltaShimFolder(folder))
            return std::nullopt;
        const std::optional<QString> resolved =
            nativeExecutablePath(path, layout.executablePlatform, fileSystem);
        if (!resolved || yielded.contains(*resolved))
            return std::nullopt;
        yielded.insert(*resolved);
        // Reports the path as it was found, made absolute, and not the resolved target, which
        // serves only to recognise repeats.
        return CodexExecutableCandidate{rules.absolute(path), source};
    }

    std::optional<CodexExecutableCandidate> next() {
        if (phase == Phase::unstarted) {
            collect();
            phase = Phase::places;
        }
        while (phase == Phase::places) {
            // The switch to packages happens inside the call that uses up the last place, so the
            // caller sees one unbroken sequence.
            if (nextPlace >= places.paths().size()) {
                if (desktopOnly) {
                    phase = Phase::ended;
                } else {
                    preparePackages();
                    phase = Phase::packages;
                }
                break;
            }
            const QString& place = places.paths()[nextPlace++];
            // The override is compared first. When none is set, the comparison with the empty
            // optional is false for every place.
            const CodexExecutableSource source =
                place == override              ? CodexExecutableSource::configured
                : desktopPaths.contains(place) ? CodexExecutableSource::desktop
                                               : CodexExecutableSource::standalone;
            // Skipped before usable(), so a desktop search does not examine executables it would
            // not return.
            if (desktopOnly && source == CodexExecutableSource::standalone)
                continue;
            if (auto candidate = usable(place, source))
                return candidate;
        }
        while (phase == Phase::packages) {
            if (nextPackageCandidate >= packageCandidates.size()) {
                phase = Phase::ended;
                break;
            }
            const auto& [path, source] = packageCandidates[nextPackageCandidate++];
            if (auto candidate = usable(path, source))
                return candidate;
        }
        return std::nullopt;
    }
};

CodexCandidateStream::CodexCandidateStream(std::unique_ptr<State> state)
    : m_state(std::move(state)) {}
CodexCandidateStream::CodexCandidateStream(CodexCandidateStream&&) noexcept = default;
CodexCandidateStream& CodexCandidateStream::operator=(CodexCandidateStream&&) noexcept = default;
// Defined here, like the moves, because unique_ptr needs the complete State to delete it.
CodexCandidateStream::~CodexCandidateStream() = default;

std::optional<CodexExecutableCandidate> CodexCandidateStream::next() {
    // A stream that was moved from has no state and counts as ended.
    if (!m_state || m_state->phase == State::Phase::ended)
        return std::nullopt;
    try {
        return m_state->next();
    } catch (...) {
        // Without this, a failure inside collect() would leave the phase at unstarted, and the
        // next call would collect again on top of half-filled lists.
        m_state->phase = State::Phase::ended;
        throw;
    }
}

// Stores its arguments and nothing more; the disk is first touched by next().
CodexCandidateStream discoverNativeCodexCandidates(bool desktopOnly, CodexEnvironment environment,
                                                   CodexSearchLayout layout,
                                                   const platform::FileSystem& fileSystem) {
    return CodexCandidateStream(std::make_unique<CodexCandidateStream::State>(
        desktopOnly, std::move(environment), std::move(layout), fileSystem));
}

namespace {

// The version text of `output` when it has the form the version rule reads.
std::optional<platform::RegexMatch> versionMatch(const std::string& output) {
    // Groups 1 to 3 are the numbers and group 4 the pre-release text, if any. "codex-cli
    // 0.154.0-alpha.1+b2" gives 0, 154, 0 and "alpha.1"; the build text after the plus sign is not
    // captured. "codex 0.154" does not match, as three numbers are required.
    static const platform::Regex pattern(
        R"(^codex(?:-cli)?\s+(\d+)\.(\d+)\.(\d+)(?:-([0-9A-Za-z.-]+))?(?:\+[0-9A-Za-z.-]+)?\s*$)");
    return pattern.firstMatch(QString::fromStdString(output).trimmed().toStdString());
}

constexpr std::array<qint64, 3> minimumVersion = {0, 154, 0};

constexpr qsizetype maxReportedOutput = 80;

// In quotes, with line breaks and other control characters escaped, so that what a program
// printed stays on the log's one line.
QString quoted(const QString& text) {
    return QString::fromStdString(
        platform::dumpJson(platform::json::value(platform::json::string(text.toStdString()))));
}

} // namespace

bool isSupportedCodexVersion(const std::optional<std::string>& output) {
    if (!output)
        return false;
    const std::optional<platform::RegexMatch> match = versionMatch(*output);
    if (!match)
        return false;
    // The first number that differs decides: 0.153.9 fails at 153 and 1.0.0 passes at 1, without a
    // look at the rest. A number too large for 64 bits makes the version unsupported.
    for (std::size_t i = 0; i < minimumVersion.size(); ++i) {
        bool ok = false;
        const qint64 number = QString::fromStdString(*match->groups[i + 1]).toLongLong(&ok);
        if (!ok)
            return false;
        if (number != minimumVersion[i])
            return number > minimumVersion[i];
    }
    // All three numbers equal the minimum, and a pre-release comes before its release, so
    // 0.154.0-alpha.1 is refused. 0.155.0-alpha.1 has already passed in the loop.
    return !match->groups[4].has_value();
}

// Explains a refusal but does not compare with the minimum: any readable version is reported as
// too old. Call it only with output that isSupportedCodexVersion() rejected.
CodexCandidateRefusal refusalForVersion(const CodexExecutableCandidate& candidate,
                                        const std::optional<std::string>& output) {
    CodexCandidateRefusal refusal{
        candidate.path, candidate.source, CodexCandidateRefusal::Reason::noVersion, {}};
    const QString printed = output ? QString::fromStdString(*output).trimmed() : QString();
    if (printed.isEmpty())
        return refusal;
    // Reading *output is allowed here, because a missing output made printed empty and returned
    // above.
    if (const std::optional<platform::RegexMatch> match = versionMatch(*output)) {
        bool readable = true;
        QStringList numbers;
        for (std::size_t i = 1; i <= 3 && readable; ++i) {
            numbers.append(QString::fromStdString(*match->groups[i]));
            // Converted only to see whether it fits; a failure ends the loop and the text is
            // reported as an unknown version.
            numbers.back().toLongLong(&readable);
        }
        // A number too large to read is no version to name.
        if (readable) {
            refusal.reason = CodexCandidateRefusal::Reason::tooOld;
            refusal.found = numbers.join(u'.');
            if (match->groups[4])
                refusal.found += u'-' + QString::fromStdString(*match->groups[4]);
            return refusal;
        }
    }
    refusal.reason = CodexCandidateRefusal::Reason::unknownVersion;
    // Cut before describe() adds quotes and escapes, so the logged text can be longer than the
    // limit.
    refusal.found = printed.left(maxReportedOutput);
    return refusal;
}

QString describe(const CodexCandidateRefusal& refusal) {
    using Reason = CodexCandidateRefusal::Reason;
    // Added to the reasons that concern the version; a file that is not native or a search out of
    // time would gain nothing from it.
    const QString needed = QStringLiteral("%1.%2.%3 or later is needed")
                               .arg(minimumVersion[0])
                               .arg(minimumVersion[1])
                               .arg(minimumVersion[2]);
    QString where = QStringLiteral("Codex at %1").arg(refusal.path);
    if (refusal.source == CodexExecutableSource::configured)
        where += QStringLiteral(" (named by PELVARO_CODEX_EXECUTABLE)");
    switch (refusal.reason) {
    case Reason::notNative:
        return where + QStringLiteral(" was refused: it is missing or not a native executable");
    case Reason::noVersion:
        return where + QStringLiteral(" was refused: it gave no answer to --version; ") + needed;
    case Reason::unknownVersion:
        return where +
               QStringLiteral(" was refused: for --version it printed %1, not a version; ")
                   .arg(quoted(refusal.found)) +
               needed;
    case Reason::tooOld:
        return where + QStringLiteral(" was refused: it is version %1; ").arg(refusal.found) +
               needed;
    case Reason::outOfTime:
        return where + QStringLiteral(" was refused: the search for Codex had run out of time");
    }
    return where;
}

QString defaultBundledCodexDirectory() {
    // Without an application object Qt cannot tell the program's folder. The empty result, used as
    // the layout's bundled directory, makes preparePackages() add no bundled candidate.
    if (!QCoreApplication::instance())
        return {};
    return QDir::toNativeSeparators(QCoreApplication::applicationDirPath() +
                                    QStringLiteral("/resources/codex"));
}

} // namespace tolvane::codex
