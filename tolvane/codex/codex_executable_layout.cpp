/*
 * Supplies what differs between platforms in the search for Codex: path arithmetic on text, and
 * the file and folder names to look for. A layout joins a shared, immutable rules object to those
 * names, the search-path separator and the bundled folder. hostCodexSearchLayout picks the variant
 * for the running program, while the Windows and Linux functions take architecture and folders as
 * arguments and can be called on either host.
 */
#include "tolvane/codex/codex_executable_layout.h"

#include "platform/windows_path.h"
#include "tolvane/codex/codex_executable.h"

#include <QDir>
#include <QSysInfo>

namespace tolvane::codex {

// Folds from left to right: "/opt" with {"vendor", "bin"} becomes "/opt/vendor", then
// "/opt/vendor/bin". An empty list gives `folder` back unchanged.
QString CodexSearchPathRules::joinAll(const QString& folder, const QStringList& names) const {
    QString path = folder;
    for (const QString& name : names)
        path = join(path, name);
    return path;
}

namespace {

namespace winpath = platform::winpath;

class WindowsRules final : public CodexSearchPathRules {
public:
    explicit WindowsRules(QString currentFolder)
        : m_currentFolder(std::move(currentFolder)) {}

    // "\x" and "C:x" depend on the current drive or folder, so a search-path entry written that
    // way could run a program from wherever this process happens to stand.
    bool isAbsolute(const QString& path) const override {
        return winpath::isDriveAbsolute(path) || winpath::isUncOrDevice(path);
    }
    QString join(const QString& folder, const QString& name) const override {
        return winpath::join(folder, name);
    }
    QString parent(const QString& path) const override { return winpath::parent(path); }
    QString baseName(const QString& path) const override { return winpath::baseName(path); }
    QString absolute(const QString& path) const override {
        return winpath::absolute(path, currentFolder());
    }
    bool samePath(const QString& a, const QString& b) const override {
        return winpath::samePath(a, b, currentFolder());
    }

private:
    // Asked afresh on every call when no folder was given, so the rules follow a later change of
    // the process's folder. Qt reports that folder with "/", hence the conversion; a given folder
    // is used as it stands.
    QString currentFolder() const {
        return m_currentFolder.isEmpty() ? QDir::toNativeSeparators(QDir::currentPath())
                                         : m_currentFolder;
    }

    QString m_currentFolder;
};

// Lexical ".." handling would be wrong where links are involved, so paths keep theirs.
class PosixRules final : public CodexSearchPathRules {
public:
    bool isAbsolute(const QString& path) const override { return path.startsWith(u'/'); }

    QString join(const QString& folder, const QString& name) const override {
        // An empty folder must not add a slash: "" and "bin" stay "bin", since "/bin" would name a
        // different place.
        if (isAbsolute(name) || folder.isEmpty())
            return name;
        return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
    }

    // Trailing slashes go first, so "/usr/bin/" gives "/usr" and not "/usr/bin". A bare "codex"
    // gives ".", and the parent of "/" is "/" again, so a loop that climbs must stop once the path
    // no longer changes.
    QString parent(const QString& path) const override {
        const QString trimmed = withoutTrailingSlashes(path);
        const qsizetype slash = trimmed.lastIndexOf(u'/');
        if (slash < 0)
            return QStringLiteral(".");
        if (slash == 0)
            return QStringLiteral("/");
        // Doubled slashes need a second trim: "a//b" is cut to "a/" and then to "a".
        return withoutTrailingSlashes(trimmed.left(slash));
    }

    QString baseName(const QString& path) const override {
        const QString trimmed = withoutTrailingSlashes(path);
        // Without a slash lastIndexOf gives -1, so `mid` starts at 0 and returns the whole name.
        // The root has no name and gives an empty string.
        return trimmed == u"/" ? QString() : trimmed.mid(trimmed.lastIndexOf(u'/') + 1);
    }

    QString absolute(const QString& path) const override {
        return isAbsolute(path) ? path : join(QDir::currentPath(), path);
    }

    bool samePath(const QString& a, const QString& b) const override {
        // Cleaning serves the comparison alone, making "/usr//bin/" equal to "/usr/bin". It works
        // on the text and resolves no links.
        return QDir::cleanPath(absolute(a)) == QDir::cleanPath(absolute(b));
    }

private:
    static QString withoutTrailingSlashes(QString path) {
        // Stops at one character so that the root stays "/".
        while (path.size() > 1 && path.endsWith(u'/'))
            path.chop(1);
        return path;
    }
};

} // namespace

std::shared_ptr<const CodexSearchPathRules> windowsSearchPathRules(QString currentFolder) {
    return std::make_shared<WindowsRules>(std::move(currentFolder));
}

std::shared_ptr<const CodexSearchPathRules> posixSearchPathRules() {
    // These rules hold no state, so one object serves all callers; Windows rules carry a folder
    // and are made per call.
    static const auto rules = std::make_shared<PosixRules>();
    return rules;
}

CodexArchitecture hostCodexArchitecture() {
    // The build's architecture need not be the processor's: an x64 build emulated on an ARM
    // machine looks for x64 copies. Any value but "arm64" counts as x64.
    return QSysInfo::buildCpuArchitecture() == u"arm64" ? CodexArchitecture::arm64
                                                        : CodexArchitecture::x64;
}

CodexArchitectureNames windowsArchitectureNames(CodexArchitecture architecture) {
    // The values fill CodexArchitectureNames by position, and as all three are strings, a swapped
    // pair would still compile.
    if (architecture == CodexArchitecture::arm64)
        return {QStringLiteral("codex-aarch64-pc-windows-msvc.exe"),
                QStringLiteral("codex-win32-arm64"), QStringLiteral("aarch64-pc-windows-msvc")};
    return {QStringLiteral("codex-x86_64-pc-windows-msvc.exe"), QStringLiteral("codex-win32-x64"),
            QStringLiteral("x86_64-pc-windows-msvc")};
}

CodexArchitectureNames linuxArchitectureNames(CodexArchitecture architecture) {
    if (architecture == CodexArchitecture::arm64)
        return {QStringLiteral("codex-aarch64-unknown-linux-musl"),
                QStringLiteral("codex-linux-arm64"), QStringLiteral("aarch64-unknown-linux-musl")};
    return {QStringLiteral("codex-x86_64-unknown-linux-musl"), QStringLiteral("codex-linux-x64"),
            QStringLiteral("x86_64-unknown-linux-musl")};
}

CodexSearchLayout windowsCodexSearchLayout(CodexArchitecture architecture, QString bundledDirectory,
                                           QString currentFolder) {
    CodexSearchLayout layout;
    layout.rules = windowsSearchPathRules(std::move(currentFolder));
    layout.executablePlatform = ExecutablePlatform::Windows;
    layout.searchPathSeparator = u';';
    layout.executableName = QStringLiteral("codex.exe");
    layout.requireExeExtension = true;
    layout.names = windowsArchitectureNames(architecture);
    layout.defaultNpmPrefixes = false;
    layout.bundledDirectory = std::move(bundledDirectory);
    return layout;
}

CodexSearchLayout linuxCodexSearchLayout(CodexArchitecture architecture, QString bundledDirectory) {
    CodexSearchLayout layout;
    layout.rules = posixSearchPathRules();
    layout.executablePlatform = ExecutablePlatform::Linux;
    layout.searchPathSeparator = u':';
    layout.executableName = QStringLiteral("codex");
    layout.requireExeExtension = false;
    layout.names = linuxArchitectureNames(architecture);
    layout.defaultNpmPrefixes = true;
    layout.bundledDirectory = std::move(bundledDirectory);
    return layout;
}

CodexSearchLayout hostCodexSearchLayout() {
    // Any host other than Windows gets the Linux layout. No current folder is passed, so the
    // Windows rules ask the process for it.
    if (hostExecutablePlatform() == ExecutablePlatform::Windows)
        return windowsCodexSearchLayout(hostCodexArchitecture(), defaultBundledCodexDirectory());
    return linuxCodexSearchLayout(hostCodexArchitecture(), defaultBundledCodexDirectory());
}

} // namespace tolvane::codex
