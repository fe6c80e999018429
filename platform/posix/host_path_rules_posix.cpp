#include "platform/path_rules.h"

#include "platform/file_system.h"

#include <QDir>

namespace platform {

namespace {

bool hasDotDot(const QString& path) {
    // Most paths hold no "..": spare them the split.
    return path.contains(u"..") && path.split(u'/', Qt::SkipEmptyParts).contains(u"..");
}

// The kernel applies ".." to the folder a path has reached through its links: "root/out/.." is
// the parent of wherever "out" leads, not "root". Rules that applied it to the text would judge
// one file while the system opens another, so this machine's rules apply it as the kernel does.
class HostPosixPathRules final : public PathRules {
public:
    QString absolute(const QString& path) const override {
        if (!hasDotDot(path))
            return m_text.absolute(path);
        return m_text.absolute(
            dotDotsApplied(path.startsWith(u'/') ? path : QDir::currentPath() + u'/' + path));
    }

    QString key(const QString& path) const override { return absolute(path); }

    bool below(const QString& rootKey, const QString& targetKey) const override {
        return m_text.below(rootKey, targetKey);
    }

    QString relativePath(const QString& from, const QString& to) const override {
        return m_text.relativePath(from, to);
    }

    QString join(const QString& folder, const QString& relative) const override {
        const QString joined = relative.startsWith(u'/') ? relative : folder + u'/' + relative;
        if (!hasDotDot(joined))
            return m_text.join(folder, relative);
        return absolute(joined);
    }

    QStringList components(const QString& relative) const override {
        return m_text.components(relative);
    }

    SourceKind sourceKind(const QString& path) const override { return m_text.sourceKind(path); }

    std::optional<QString> fromUriSegments(const QStringList& segments,
                                           bool rooted) const override {
        return m_text.fromUriSegments(segments, rooted);
    }

private:
    static std::optional<QString> realPath(const QStringList& names) {
        try {
            return hostFileSystem().canonicalPath(u'/' + names.join(u'/'));
        } catch (const FileSystemError&) {
            return std::nullopt;
        }
    }

    // The folder ".." leads to from the folder that `names` reached.
    static QStringList parentOf(const QStringList& names) {
        QStringList parent = names.first(names.size() - 1);
        const std::optional<QString> reached = realPath(names);
        // Nothing there to walk through (missing, unreadable, a loop): opening fails before
        // ".." counts, so the text's parent is as good as any.
        if (!reached)
            return parent;
        QStringList realParent = reached->split(u'/', Qt::SkipEmptyParts);
        if (!realParent.isEmpty())
            realParent.removeLast();
        // Keep the path's own spelling where it names the same folder.
        if (realPath(parent) == u'/' + realParent.join(u'/'))
            return parent;
        return realParent;
    }

    // `path` is absolute.
    static QString dotDotsApplied(const QString& path) {
        QStringList names;
        for (const QString& name : path.split(u'/', Qt::SkipEmptyParts)) {
            if (name == u".")
                continue;
            if (name != u"..")
                names.append(name);
            else if (!names.isEmpty())
                names = parentOf(names);
        }
        return u'/' + names.join(u'/');
    }

    PosixPathRules m_text;
};

} // namespace

const PathRules& hostPathRules() {
    static const HostPosixPathRules rules;
    return rules;
}

Qt::CaseSensitivity hostPathCaseSensitivity() {
    return Qt::CaseSensitive;
}

} // namespace platform
