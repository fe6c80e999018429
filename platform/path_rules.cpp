/*
 * Answers path questions by text alone, under two rule sets: the Windows class hands most of its
 * work to the winpath routines, while the POSIX class does its own splitting and joining around
 * normalisePosix. Neither looks at the disk, beyond asking for the process's current folder when
 * none was given. The free functions at the end work with any PathRules: they turn paths into keys
 * first and pass only keys to below. pathInsideRoot then goes back from the keys to the caller's
 * spelling by counting components.
 */
#include "platform/path_rules.h"

#include "platform/windows_path.h"

#include <QDir>

namespace platform {

namespace {

// Drive letters are A to Z only; QChar::isLetter would also accept letters such as "é".
bool isAsciiLetter(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool containsAny(const QString& text, QStringView characters) {
    for (QChar c : characters) {
        if (text.contains(c))
            return true;
    }
    return false;
}

} // namespace

// ---- Windows ----

WindowsPathRules::WindowsPathRules(QString currentFolder)
    : m_currentFolder(std::move(currentFolder)) {}

// An empty folder is looked up again at each call, so a later change of the process's current
// folder is followed.
QString WindowsPathRules::currentFolder() const {
    return m_currentFolder.isEmpty() ? QDir::toNativeSeparators(QDir::currentPath())
                                     : m_currentFolder;
}

QString WindowsPathRules::absolute(const QString& path) const {
    return winpath::absolute(path, currentFolder());
}

QString WindowsPathRules::key(const QString& path) const {
    return winpath::pathKey(path, currentFolder());
}

QString WindowsPathRules::recordKey(const QString& path) const {
    return winpath::recordKey(path, currentFolder());
}

// Both arguments are keys already. The same key is ruled out first, because a folder does not lie
// below itself.
bool WindowsPathRules::below(const QString& rootKey, const QString& targetKey) const {
    return rootKey != targetKey && winpath::withinPath(rootKey, targetKey, false, currentFolder());
}

QString WindowsPathRules::relativePath(const QString& from, const QString& to) const {
    return winpath::relativePath(from, to);
}

QString WindowsPathRules::join(const QString& folder, const QString& relative) const {
    return winpath::join(folder, relative);
}

// Either separator splits, even mixed: "a/b\c" gives a, b, c. A drive counts as a component too,
// which pathInsideRoot allows for by counting from the end.
QStringList WindowsPathRules::components(const QString& relative) const {
    QString unified = relative;
    unified.replace(u'/', u'\\');
    return unified.split(u'\\', Qt::SkipEmptyParts);
}

// The order of the tests matters: network and device paths go first, and drive-absolute ones are
// accepted before the wider isAbsolute test, which would otherwise refuse them.
SourceKind WindowsPathRules::sourceKind(const QString& path) const {
    if (winpath::isUncOrDevice(path))
        return SourceKind::forbidden;
    if (winpath::isDriveAbsolute(path))
        return SourceKind::absolute;
    if (winpath::isAbsolute(path))
        return SourceKind::forbidden; // rooted on whatever drive is current
    // "D:x" counts from drive D's own current folder: placed below a workspace it would still
    // leave it.
    if (path.size() >= 2 && isAsciiLetter(path[0]) && path[1] == u':')
        return SourceKind::forbidden;
    return SourceKind::relative;
}

std::optional<QString> WindowsPathRules::fromUriSegments(const QStringList& segments,
                                                         bool rooted) const {
    qsizetype first = 0;
    QString drive;
    // A drive is recognised only as the first segment of a rooted path. Anywhere else its colon
    // makes the loop below refuse it.
    if (rooted && !segments.isEmpty() && segments[0].size() == 2 && isAsciiLetter(segments[0][0]) &&
        segments[0][1] == u':') {
        drive = segments[0];
        first = 1;
    }
    QStringList names;
    for (qsizetype i = first; i < segments.size(); ++i) {
        // An escaped separator or colon would change where the path leads.
        if (containsAny(segments[i], u"\"*/:<>?\\|"))
            return std::nullopt;
        names.append(segments[i]);
    }
    const QString rest = names.join(u'\\');
    // The separator is added even when nothing follows, so the lone segment "C:" gives "C:\", the
    // drive's root, and not the drive-relative "C:".
    if (!drive.isEmpty())
        return drive + u'\\' + rest;
    return rooted ? u'\\' + rest : rest;
}

// ---- POSIX ----

namespace {

// Drops empty and "." components and applies ".." to the text: "/a/./b/../c" gives "/a/c". An
// empty relative path gives ".".
QString normalisePosix(const QString& path) {
    const bool rooted = path.startsWith(u'/');
    QStringList names;
    for (const QString& name : path.split(u'/', Qt::SkipEmptyParts)) {
        if (name == u".")
            continue;
        if (name == u"..") {
            // A ".." already kept cannot be cancelled by the next one: "a/../../../b" gives
            // "../../b". In a rooted path a ".." with nothing left to remove is dropped, so
            // "/../a" gives "/a".
            if (!names.isEmpty() && names.last() != u"..")
                names.removeLast();
            else if (!rooted)
                names.append(name);
            continue;
        }
        names.append(name);
    }
    if (rooted)
        return u'/' + names.join(u'/');
    return names.isEmpty() ? QStringLiteral(".") : names.join(u'/');
}

} // namespace

PosixPathRules::PosixPathRules(QString currentFolder)
    : m_currentFolder(std::move(currentFolder)) {}

QString PosixPathRules::currentFolder() const {
    return m_currentFolder.isEmpty() ? QDir::currentPath() : m_currentFolder;
}

// The result is absolute only if the current folder is, since a folder given to the constructor is
// used as it stands.
QString PosixPathRules::absolute(const QString& path) const {
    if (path.startsWith(u'/'))
        return normalisePosix(path);
    return normalisePosix(currentFolder() + u'/' + path);
}

QString PosixPathRules::key(const QString& path) const {
    return absolute(path);
}

// Expects normalised keys. The length test rules out equal keys and keeps the index below in
// range.
bool PosixPathRules::below(const QString& rootKey, const QString& targetKey) const {
    if (targetKey.size() <= rootKey.size() || !targetKey.startsWith(rootKey))
        return false;
    // The character after the root must be a separator: "/work" does not contain "/workshop",
    // where it is "s". The root "/" already ends in one, so any longer key starting with it lies
    // below.
    return rootKey.endsWith(u'/') || targetKey[rootKey.size()] == u'/';
}

// Climbs once for each component of `from` past the common part, then descends: "/a/b/c" to "/a/d"
// gives "../../d". A ".." in the input would count as a plain name, so both paths must be
// normalised.
QString PosixPathRules::relativePath(const QString& from, const QString& to) const {
    const QStringList a = from.split(u'/', Qt::SkipEmptyParts);
    const QStringList b = to.split(u'/', Qt::SkipEmptyParts);
    qsizetype common = 0;
    while (common < a.size() && common < b.size() && a[common] == b[common])
        ++common;
    QStringList steps;
    for (qsizetype i = common; i < a.size(); ++i)
        steps.append(QStringLiteral(".."));
    for (qsizetype i = common; i < b.size(); ++i)
        steps.append(b[i]);
    return steps.isEmpty() ? QStringLiteral(".") : steps.join(u'/');
}

// A rooted `relative` replaces the folder, and ".." may climb out of it; callers that need
// containment check the result.
QString PosixPathRules::join(const QString& folder, const QString& relative) const {
    if (relative.startsWith(u'/'))
        return normalisePosix(relative);
    return normalisePosix(folder + u'/' + relative);
}

QStringList PosixPathRules::components(const QString& relative) const {
    return relative.split(u'/', Qt::SkipEmptyParts);
}

SourceKind PosixPathRules::sourceKind(const QString& path) const {
    // "//x" may name a network location; "\\x" is refused as well, as under Windows rules.
    if (path.startsWith(u"//") || path.startsWith(u"\\\\"))
        return SourceKind::forbidden;
    return path.startsWith(u'/') ? SourceKind::absolute : SourceKind::relative;
}

// Only "/" is refused, as it would split one segment into two. Segments are joined unnormalised,
// so "." and ".." remain in the result.
std::optional<QString> PosixPathRules::fromUriSegments(const QStringList& segments,
                                                       bool rooted) const {
    for (const QString& segment : segments) {
        if (segment.contains(u'/'))
            return std::nullopt;
    }
    const QString rest = segments.join(u'/');
    return rooted ? u'/' + rest : rest;
}

// ---- Comparisons ----

QString pathKey(const QString& path, const PathRules& rules) {
    return rules.key(path);
}

QString recordKey(const QString& path, const PathRules& rules) {
    return rules.recordKey(path);
}

bool samePath(const QString& a, const QString& b, const PathRules& rules) {
    return rules.key(a) == rules.key(b);
}

bool withinPath(const QString& root, const QString& target, bool allowRoot,
                const PathRules& rules) {
    const QString rootKey = rules.key(root);
    const QString targetKey = rules.key(target);
    // below is strict and would deny equal keys, so `allowRoot` has to decide this case here.
    if (rootKey == targetKey)
        return allowRoot;
    return rules.below(rootKey, targetKey);
}

QString pathInsideRoot(const QString& root, const QString& target, const PathRules& rules) {
    const QString spelledRoot = rules.absolute(root);
    const QString rootKey = rules.key(spelledRoot);
    const QString targetKey = rules.key(target);
    if (targetKey == rootKey)
        return spelledRoot;
    if (rules.below(rootKey, targetKey)) {
        // Keys may be case folded, so they supply only the number of components below the root;
        // the names come from the target's own spelling. For root "/w" and target "/w/x/../Sub/F"
        // the depth is 2, and the last two names of "/w/Sub/F" are joined to the root.
        const qsizetype depth = rules.components(rules.relativePath(rootKey, targetKey)).size();
        const QStringList names = rules.components(rules.absolute(target));
        return rules.join(spelledRoot, names.sliced(names.size() - depth).join(u'/'));
    }
    return rules.absolute(target);
}

} // namespace platform
