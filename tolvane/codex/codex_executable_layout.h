#pragma once

#include "tolvane/codex/native_executable.h"

#include <QChar>
#include <QString>
#include <QStringList>

#include <memory>

namespace tolvane::codex {

// The path arithmetic of one platform, as discovery needs it. Pure string functions: nothing
// here touches the file system.
class CodexSearchPathRules {
public:
    virtual ~CodexSearchPathRules() = default;

    // Whether a search-path entry names a folder without depending on the current folder.
    virtual bool isAbsolute(const QString& path) const = 0;
    virtual QString join(const QString& folder, const QString& name) const = 0;
    virtual QString parent(const QString& path) const = 0;
    virtual QString baseName(const QString& path) const = 0;
    // The path made absolute against the current folder.
    virtual QString absolute(const QString& path) const = 0;
    virtual bool samePath(const QString& a, const QString& b) const = 0;

    // `folder` with each of `names` joined in turn.
    QString joinAll(const QString& folder, const QStringList& names) const;
};

// Windows rules (drive letters, UNC, both separators, case-insensitive comparison); only drive-
// absolute and UNC or device paths count as absolute. `currentFolder` is the process's own when
// empty.
std::shared_ptr<const CodexSearchPathRules> windowsSearchPathRules(QString currentFolder = {});

// POSIX rules: "/" separates, names compare exactly, ".." is left for the system to apply.
std::shared_ptr<const CodexSearchPathRules> posixSearchPathRules();

enum class CodexArchitecture { x64, arm64 };

// The architecture of this build.
CodexArchitecture hostCodexArchitecture();

struct CodexArchitectureNames {
    QString packageExecutable; // beside codex(.exe) in a package manager's folder
    QString npmPackage;        // the npm platform package below @openai
    QString triple;            // the target folder inside vendor/ and the bundled folder
};

CodexArchitectureNames windowsArchitectureNames(CodexArchitecture architecture);
CodexArchitectureNames linuxArchitectureNames(CodexArchitecture architecture);

// Everything about a platform that discovery depends on.
struct CodexSearchLayout {
    std::shared_ptr<const CodexSearchPathRules> rules;
    ExecutablePlatform executablePlatform = ExecutablePlatform::Windows;
    QChar searchPathSeparator = u';';
    QString executableName;          // "codex.exe"
    bool requireExeExtension = true; // a usable path ends with ".exe"
    CodexArchitectureNames names;
    // Also look below npm's usual global prefixes (~/.npm-global, ~/.local, /usr/local, /usr).
    bool defaultNpmPrefixes = false;
    // The folder of the copy shipped beside this program; no bundled candidate when empty.
    QString bundledDirectory;
};

CodexSearchLayout windowsCodexSearchLayout(CodexArchitecture architecture, QString bundledDirectory,
                                           QString currentFolder = {});
CodexSearchLayout linuxCodexSearchLayout(CodexArchitecture architecture, QString bundledDirectory);

// The layout of this machine, with the bundled folder beside the running program.
CodexSearchLayout hostCodexSearchLayout();

} // namespace tolvane::codex
