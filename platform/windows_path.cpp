/*
 * Works on Windows paths as text alone. A path is split into a root and a list of names, with "."
 * and ".." already resolved, and built back with single backslashes; normalising, parents, base
 * names, containment and relative paths rest on that pair. Making a path absolute puts the right
 * prefix before it and normalises the result. Comparisons use keys, the absolute path in upper
 * case, so that different spellings of one path become equal strings.
 */
#include "platform/windows_path.h"

#include <QList>
#include <QStringList>
#include <QStringView>

namespace platform::winpath {

namespace {

// A path taken apart: its root in normalised spelling and the components below it, with "."
// removed and ".." applied.
struct Parts {
    // Ends with a backslash for "C:\", "\" and "\\?\C:\", but not for "C:" or "\\server\share";
    // `build` goes by this when it joins the names on.
    QString root;
    // Whether ".." stops at the root; false for relative and drive-relative ("C:x") paths, which
    // keep their leading "..".
    bool anchored = false;
    QStringList names;
};

bool isAsciiLetter(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// "C:" and nothing more.
bool isDriveSpec(QStringView s) {
    return s.size() == 2 && isAsciiLetter(s[0]) && s[1] == u':';
}

// "C:" at the start, followed by anything.
bool startsWithDrive(QStringView s) {
    return s.size() >= 2 && isAsciiLetter(s[0]) && s[1] == u':';
}

// The non-empty pieces between separators: "a//b\" gives "a" and "b". They are views into `s`,
// whose text must outlive them.
QList<QStringView> tokens(QStringView s) {
    QList<QStringView> out;
    qsizetype i = 0;
    while (i < s.size()) {
        while (i < s.size() && isSeparator(s[i]))
            ++i;
        const qsizetype begin = i;
        while (i < s.size() && !isSeparator(s[i]))
            ++i;
        if (i > begin)
            out.append(s.mid(begin, i - begin));
    }
    return out;
}

Parts split(const QString& path) {
    Parts out;
    const QStringView p(path);
    QList<QStringView> rest;
    if (isUncOrDevice(path)) {
        out.anchored = true;
        const QList<QStringView> t = tokens(p.mid(2));
        // How many tokens the root has taken; those after it become names.
        qsizetype used = 0;
        // The "?" or "." must be a whole component: "\\.\pipe" is a device, while "\\.hidden\x" is
        // share "x" on server ".hidden".
        const bool device =
            p.size() >= 3 && (p[2] == u'?' || p[2] == u'.') && (p.size() == 3 || isSeparator(p[3]));
        if (device) {
            // \\?\C:\x, \\?\UNC\server\share\x, \\.\pipe\name: the device prefix and the volume,
            // share or device name form the root.
            out.root = QStringLiteral("\\\\") + p[2] + u'\\';
            used = 1;
            if (t.size() > 1) {
                const QStringView first = t[1];
                used = 2;
                if (isDriveSpec(first)) {
                    out.root += first.toString() + u'\\';
                } else if (first.compare(u"UNC", Qt::CaseInsensitive) == 0) {
                    out.root += first.toString();
                    // Takes the server and share where they are present. "\\?\UNC\server\share\x"
                    // has five tokens, `used` ends at 4, and "x" alone is left as a name.
                    for (int k = 0; k < 2 && used < t.size(); ++k)
                        out.root += u'\\' + t[used++].toString();
                } else {
                    out.root += first.toString();
                }
            }
        } else {
            out.root = QStringLiteral("\\\\");
            if (!t.isEmpty())
                out.root += t[used++].toString();
            if (t.size() > 1)
                out.root += u'\\' + t[used++].toString();
        }
        rest = t.mid(used);
    } else if (startsWithDrive(p)) {
        // "C:\x" is anchored with root "C:\"; "C:x" is not, and its root is "C:".
        out.anchored = p.size() > 2 && isSeparator(p[2]);
        out.root = p.left(2).toString();
        if (out.anchored)
            out.root += u'\\';
        rest = tokens(p.mid(2));
    } else if (!p.isEmpty() && isSeparator(p[0])) {
        out.anchored = true;
        out.root = QStringLiteral("\\");
        rest = tokens(p.mid(1));
    } else {
        rest = tokens(p);
    }

    for (const QStringView name : rest) {
        if (name == u".")
            continue;
        if (name == u"..") {
            // Removes a real name, keeps a leading ".." of an unanchored path, and drops one that
            // would climb above an anchored root: "a\..\..\b" becomes "..\b", but "C:\..\b"
            // becomes "C:\b".
            if (!out.names.isEmpty() && out.names.last() != u"..")
                out.names.removeLast();
            else if (!out.anchored)
                out.names.append(QStringLiteral(".."));
            continue;
        }
        out.names.append(name.toString());
    }
    return out;
}

QString build(const Parts& parts) {
    if (parts.names.isEmpty())
        return parts.root.isEmpty() ? QStringLiteral(".") : parts.root;
    QString out = parts.root;
    // A bare drive gets no separator: "C:" and "x" must give "C:x", because "C:\x" is a different
    // path.
    const bool driveRelative = out.size() == 2 && out[1] == u':';
    if (!out.isEmpty() && !out.endsWith(u'\\') && !driveRelative)
        out += u'\\';
    out += parts.names.join(u'\\');
    return out;
}

// Windows folds case with the file system's table, the simple upper case of each code unit
// alone, where Unicode's lower case would fold more names into one.
QString upperCasedByCodeUnit(const QString& text) {
    QString folded = text;
    for (QChar& unit : folded) {
        // Half a surrogate pair has no case of its own, so characters beyond U+FFFF keep theirs
        // and compare exactly.
        if (unit.isSurrogate())
            continue;
        const char32_t upper = QChar::toUpper(char32_t(unit.unicode()));
        if (upper <= 0xFFFF)
            unit = QChar(char16_t(upper));
    }
    return folded;
}

} // namespace

bool isSeparator(QChar c) {
    return c == u'\\' || c == u'/';
}

bool isAbsolute(const QString& path) {
    return isDriveAbsolute(path) || (!path.isEmpty() && isSeparator(path[0]));
}

bool isDriveAbsolute(const QString& path) {
    return path.size() >= 3 && startsWithDrive(path) && isSeparator(path[2]);
}

bool isUncOrDevice(const QString& path) {
    return path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]);
}

QString root(const QString& path) {
    return split(path).root;
}

QString normalise(const QString& path) {
    return build(split(path));
}

QString absolute(const QString& path, const QString& currentFolder) {
    if (currentFolder.isEmpty() || isDriveAbsolute(path) || isUncOrDevice(path))
        return normalise(path);
    // With "C:\work" as the current folder, "\x" becomes "C:\\x", and normalising collapses the
    // double separator. Under "\\server\share\a" it becomes "\\server\share\x".
    if (!path.isEmpty() && isSeparator(path[0]))
        return normalise(root(currentFolder) + path);
    if (startsWithDrive(path)) {
        // Windows keeps a current folder per drive; only the current drive's is known here, and
        // another drive's defaults to its root.
        const QString currentRoot = root(currentFolder);
        const bool sameDrive =
            startsWithDrive(currentRoot) && currentRoot[0].toLower() == path[0].toLower();
        // From "C:\work", "c:x" becomes "C:\work\x", while "D:x" becomes "D:\x".
        if (sameDrive)
            return normalise(currentFolder + u'\\' + path.mid(2));
        return normalise(path.left(2) + u'\\' + path.mid(2));
    }
    return normalise(currentFolder + u'\\' + path);
}

QString join(const QString& a, const QString& b) {
    // The arguments swap places: `a` is the folder that `b` is resolved against. When `a` is
    // empty, `b` is just normalised.
    return absolute(b, a);
}

QString parent(const QString& path) {
    Parts parts = split(path);
    // Also reached by an empty path or ".", whose parent is "." again.
    if (parts.names.isEmpty())
        return build(parts);
    // Only leading components can be "..", so the parent of "..\.." is "..\..\..".
    if (parts.names.last() == u"..")
        parts.names.append(QStringLiteral(".."));
    else
        parts.names.removeLast();
    return build(parts);
}

QString baseName(const QString& path) {
    const Parts parts = split(path);
    if (parts.names.isEmpty() || parts.names.last() == u"..")
        return {};
    return parts.names.last();
}

QString extension(const QString& path) {
    const QString name = baseName(path);
    const qsizetype dot = name.lastIndexOf(u'.');
    // Takes in both -1, no dot at all, and 0, a leading dot. A name that ends in its dot, "a.",
    // gives ".".
    if (dot <= 0)
        return {};
    return name.mid(dot);
}

QString pathKey(const QString& path, const QString& currentFolder) {
    return upperCasedByCodeUnit(absolute(path, currentFolder));
}

QString recordKey(const QString& path, const QString& currentFolder) {
    // Lower-casing can merge names that `pathKey` keeps apart, and stored keys depend on this
    // exact folding.
    return absolute(path, currentFolder).toLower();
}

bool samePath(const QString& a, const QString& b, const QString& currentFolder) {
    return pathKey(a, currentFolder) == pathKey(b, currentFolder);
}

bool withinPath(const QString& root, const QString& target, bool allowRoot,
                const QString& currentFolder) {
    const QString rootKey = pathKey(root, currentFolder);
    const QString targetKey = pathKey(target, currentFolder);
    if (rootKey == targetKey)
        return allowRoot;
    // Comparing components rather than text keeps "C:\WORKSHOP" out of "C:\WORK", although one
    // string starts with the other.
    const Parts r = split(rootKey);
    const Parts t = split(targetKey);
    // The target must have more names than the root, which also makes the index in the last line
    // valid.
    if (r.root != t.root || t.names.size() <= r.names.size())
        return false;
    for (qsizetype i = 0; i < r.names.size(); ++i) {
        if (r.names[i] != t.names[i])
            return false;
    }
    // "..\x" is not below "." even though it starts with the root's (empty) components.
    return t.names[r.names.size()] != u"..";
}

QString relativePath(const QString& fromKey, const QString& toKey) {
    const Parts from = split(fromKey);
    const Parts to = split(toKey);
    // Compared as text, case included, so "c:\x" and "C:\x" count as having different roots; both
    // arguments need the same spelling rules.
    if (from.root != to.root)
        return toKey;
    qsizetype common = 0;
    while (common < from.names.size() && common < to.names.size() &&
           from.names[common] == to.names[common])
        ++common;
    // From "C:\a\b" to "C:\a\c\d" one name is common, so one ".." leaves "b" and the result is
    // "..\c\d".
    QStringList steps;
    for (qsizetype i = common; i < from.names.size(); ++i) {
        // Climbing out of a ".." would need the name of the folder above it.
        if (from.names[i] == u"..")
            return toKey;
        steps.append(QStringLiteral(".."));
    }
    for (qsizetype i = common; i < to.names.size(); ++i)
        steps.append(to.names[i]);
    return steps.isEmpty() ? QStringLiteral(".") : steps.join(u'\\');
}

bool equalsIgnoringCase(const QString& a, const QString& b) {
    // Folds case without normalising, so "a/b" and "a\b" differ.
    return upperCasedByCodeUnit(a) == upperCasedByCodeUnit(b);
}

} // namespace platform::winpath
