#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// How the extensions spell and compare the paths of the files they touch. Their rules are
// Windows': both separators, drive and UNC roots, letter case ignored. Real files are reached with
// the host's rules (Windows' on Windows, POSIX elsewhere), so the same routines serve the files of
// this machine while tests run the Windows rules as pure functions.
namespace platform {

// What a path named by a phone or an agent may be as the source of a local file.
enum class SourceKind {
    relative,  // to be placed below a workspace by the caller
    absolute,  // a local absolute path
    forbidden, // UNC, device, rooted without a drive, drive-relative, ...
};

class PathRules {
public:
    virtual ~PathRules() = default;

    // The path made absolute against the current folder and normalised; its spelling is kept.
    virtual QString absolute(const QString& path) const = 0;

    // The comparison key: the absolute path, case folded as the file system folds it when the
    // rules ignore case. Two paths with the same key name the same place.
    virtual QString key(const QString& path) const = 0;

    // The key that records and phones see for a path (project ids are made of it); the
    // comparison key unless the rules keep another spelling of it.
    virtual QString recordKey(const QString& path) const { return key(path); }

    // Whether `targetKey` lies strictly below `rootKey` by whole components.
    virtual bool below(const QString& rootKey, const QString& targetKey) const = 0;

    // The steps from one absolute normalised path to another, components compared exactly: "."
    // for the same path; `to` itself when no relative path leads there.
    virtual QString relativePath(const QString& from, const QString& to) const = 0;

    // `relative` below `folder`, normalised.
    virtual QString join(const QString& folder, const QString& relative) const = 0;

    // The components of a relative path, empty ones dropped.
    virtual QStringList components(const QString& relative) const = 0;

    virtual SourceKind sourceKind(const QString& path) const = 0;

    // The file path that a file URI's decoded path segments spell (`rooted` when the URI's path
    // starts with "/"); none when a segment holds a character that a file name cannot.
    virtual std::optional<QString> fromUriSegments(const QStringList& segments,
                                                   bool rooted) const = 0;
};

// Windows rules, as pure functions. Relative paths count from `currentFolder`, or from the
// process's current folder when it is empty.
class WindowsPathRules final : public PathRules {
public:
    explicit WindowsPathRules(QString currentFolder = {});

    QString absolute(const QString& path) const override;
    QString key(const QString& path) const override;
    // Lower-cased with Unicode's full mapping and backslashes, as records have always held it.
    QString recordKey(const QString& path) const override;
    bool below(const QString& rootKey, const QString& targetKey) const override;
    QString relativePath(const QString& from, const QString& to) const override;
    QString join(const QString& folder, const QString& relative) const override;
    QStringList components(const QString& relative) const override;
    SourceKind sourceKind(const QString& path) const override;
    std::optional<QString> fromUriSegments(const QStringList& segments, bool rooted) const override;

private:
    QString currentFolder() const;

    QString m_currentFolder;
};

// POSIX rules: "/" separates, "/" is the only root, letter case counts. Relative paths count from
// `currentFolder`, or from the process's current folder when it is empty.
class PosixPathRules final : public PathRules {
public:
    explicit PosixPathRules(QString currentFolder = {});

    QString absolute(const QString& path) const override;
    QString key(const QString& path) const override;
    bool below(const QString& rootKey, const QString& targetKey) const override;
    QString relativePath(const QString& from, const QString& to) const override;
    QString join(const QString& folder, const QString& relative) const override;
    QStringList components(const QString& relative) const override;
    SourceKind sourceKind(const QString& path) const override;
    std::optional<QString> fromUriSegments(const QStringList& segments, bool rooted) const override;

private:
    QString currentFolder() const;

    QString m_currentFolder;
};

// The rules of this machine's file system, counting from the process's current folder. They
// apply ".." where the system does: as text under Windows; under POSIX in the folder that the
// links before it lead to (for an existing path), so that "root/out/../x" with `out` a link
// names the file that opening it reaches. Spellings without ".." never touch the disk.
const PathRules& hostPathRules();

// Whether this machine's file names differ by letter case, for code that compares paths as text.
Qt::CaseSensitivity hostPathCaseSensitivity();

// The path's comparison key under `rules`.
QString pathKey(const QString& path, const PathRules& rules = hostPathRules());

// The path's key as records and phones see it under `rules` (PathRules::recordKey).
QString recordKey(const QString& path, const PathRules& rules = hostPathRules());

// Whether both paths have the same key.
bool samePath(const QString& a, const QString& b, const PathRules& rules = hostPathRules());

// Whether `target` lies below `root` by whole components (C:\work does not contain
// C:\workshop\x; C:\ contains every other path on drive C); `allowRoot` when both are the same.
bool withinPath(const QString& root, const QString& target, bool allowRoot = false,
                const PathRules& rules = hostPathRules());

// The target spelled under the root's own spelling: the root made absolute, joined with the names
// of the target below it as the target spells them (C:\Work and c:\WORK\Sub\File.txt give
// C:\Work\Sub\File.txt: folding their case could name another file). A target equal to the root
// gives the root; one outside it the target made absolute.
QString pathInsideRoot(const QString& root, const QString& target,
                       const PathRules& rules = hostPathRules());

} // namespace platform
