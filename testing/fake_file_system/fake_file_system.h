#pragma once

#include "platform/file_system.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>

namespace testing_support {

// An in-memory file tree with Windows path rules: names compare without regard to case, both
// separators work, "." and ".." are applied to the text before the walk, links may point
// anywhere (relative targets start at the link's folder) and may dangle or loop. Canonical paths
// keep the spelling the entries were made with. Relative paths count from `currentFolder`.
class FakeFileSystem final : public platform::FileSystem {
public:
    explicit FakeFileSystem(QString currentFolder = QStringLiteral("C:\\"));
    ~FakeFileSystem() override;

    // Building the tree: missing parent folders are made; the paths are taken literally (links
    // in them are not followed). Re-adding a path replaces the entry but keeps its spelling.
    void addFolder(const QString& path, platform::FileTime modified = {});
    void addFile(const QString& path, QByteArray content, platform::FileTime modified = {});
    void addLink(const QString& path, const QString& target);
    void addOther(const QString& path);

    // Every later operation that reaches this entry fails with FileSystemError.
    void failOn(const QString& path, int errorNumber = 13);

    // Operations asked of this file system since it was made (building the tree aside).
    int operations() const;
    // Files opened and not yet closed.
    int openFiles() const;
    int opens() const;
    // The largest single read asked for.
    qint64 largestRead() const;

    platform::EntryType entryType(const QString& path) const override;
    platform::EntryType targetType(const QString& path) const override;
    QString canonicalPath(const QString& path) const override;
    platform::FileTime modificationTime(const QString& path) const override;
    // The change time is the modification time: the tree has no other clock.
    platform::FileStatus status(const QString& path) const override;
    std::vector<platform::FolderEntry> listFolder(const QString& path) const override;
    std::unique_ptr<platform::OpenFile> openForReading(const QString& path) const override;

    struct Node;
    struct Counters;

private:
    // The spelled path of the entry `path` leads to; the last link is followed only when
    // `followLast` holds. Empty when nothing is there.
    QString resolve(const QString& path, bool followLast, int& hops) const;
    QString resolve(const QString& path, bool followLast) const;
    const Node& nodeAt(const QString& spelled) const;
    Node& place(const QString& path);

    QString m_currentFolder;
    QHash<QString, std::shared_ptr<Node>> m_nodes; // by path key
    QHash<QString, int> m_failures;                // by path key
    std::shared_ptr<Counters> m_counters;
};

} // namespace testing_support
