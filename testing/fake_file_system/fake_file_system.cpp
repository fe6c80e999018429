/*
 * Holds a whole file tree in one hash from path key to node, with folders keeping only the keys of
 * their children. The building calls go through `place`, which makes the nodes along a path, and
 * then fill in the last one. The queries go through `resolve`, which walks the path name by name,
 * follows links, raises injected failures and yields a spelled path that `nodeAt` turns back into
 * a node. Opened files take their content with them and share only the counters.
 */
#include "testing/fake_file_system/fake_file_system.h"

#include "platform/windows_path.h"

#include <algorithm>
#include <system_error>

namespace testing_support {

using platform::EntryType;
using platform::FileSystemError;

// A new node is a folder until told otherwise, so that `place` can leave missing parents as they
// are.
struct FakeFileSystem::Node {
    QString spelled; // the full path as it was made
    QString name;
    EntryType type = EntryType::folder;
    QByteArray content;
    platform::FileTime modified{};
    QString target;
    QStringList children; // keys, in the order they were made
};

// Held by shared pointer: const queries can count through it, and an open file can still lower
// `open` after the file system is gone.
struct FakeFileSystem::Counters {
    int operations = 0;
    int open = 0;
    int opens = 0;
    qint64 largestRead = 0;
};

namespace {

constexpr int kMaxHops = 40;

int code(std::errc error) {
    return static_cast<int>(error);
}

QString keyOf(const QString& spelled) {
    return platform::winpath::pathKey(spelled);
}

QString below(const QString& folder, const QString& name) {
    return folder.endsWith(u'\\') ? folder + name : folder + u'\\' + name;
}

class FakeOpenFile final : public platform::OpenFile {
public:
    FakeOpenFile(QByteArray content, std::shared_ptr<FakeFileSystem::Counters> counters);
    ~FakeOpenFile() override;

    qint64 length() const override { return m_content.size(); }
    qint64 currentLength() const override { return m_content.size(); }
    QByteArray readAt(qint64 offset, qint64 count) override;

private:
    QByteArray m_content;
    std::shared_ptr<FakeFileSystem::Counters> m_counters;
};

} // namespace

FakeFileSystem::FakeFileSystem(QString currentFolder)
    : m_currentFolder(std::move(currentFolder))
    , m_counters(std::make_shared<Counters>()) {}

FakeFileSystem::~FakeFileSystem() = default;

FakeFileSystem::Node& FakeFileSystem::place(const QString& path) {
    const QString normalised = platform::winpath::absolute(path, m_currentFolder);
    const QString root = platform::winpath::root(normalised);
    std::shared_ptr<Node>& rootNode = m_nodes[keyOf(root)];
    if (!rootNode) {
        rootNode = std::make_shared<Node>();
        rootNode->spelled = root;
    }
    // A plain pointer to the node, not a reference into the hash: inserting the next name may move
    // the hash's values, but the nodes themselves stay put.
    Node* current = rootNode.get();
    const QStringList names = normalised.mid(root.size()).split(u'\\', Qt::SkipEmptyParts);
    for (const QString& name : names) {
        const QString spelled = below(current->spelled, name);
        std::shared_ptr<Node>& node = m_nodes[keyOf(spelled)];
        if (!node) {
            node = std::make_shared<Node>();
            node->spelled = spelled;
            node->name = name;
            // Only a new node is appended, so an entry made twice is listed once, at its first
            // place.
            current->children.append(keyOf(spelled));
        }
        current = node.get();
    }
    return *current;
}

void FakeFileSystem::addFolder(const QString& path, platform::FileTime modified) {
    Node& node = place(path);
    node.type = EntryType::folder;
    node.modified = modified;
}

void FakeFileSystem::addFile(const QString& path, QByteArray content, platform::FileTime modified) {
    Node& node = place(path);
    node.type = EntryType::file;
    node.content = std::move(content);
    node.modified = modified;
}

void FakeFileSystem::addLink(const QString& path, const QString& target) {
    Node& node = place(path);
    node.type = EntryType::link;
    node.target = target;
}

void FakeFileSystem::addOther(const QString& path) {
    place(path).type = EntryType::other;
}

// The failure is kept apart from the tree, so the path need not exist yet. `resolve` looks it up
// only after finding the entry: a path with nothing there is still reported as missing.
void FakeFileSystem::failOn(const QString& path, int errorNumber) {
    m_failures.insert(platform::winpath::pathKey(path, m_currentFolder), errorNumber);
}

int FakeFileSystem::operations() const {
    return m_counters->operations;
}
int FakeFileSystem::openFiles() const {
    return m_counters->open;
}
int FakeFileSystem::opens() const {
    return m_counters->opens;
}
qint64 FakeFileSystem::largestRead() const {
    return m_counters->largestRead;
}

QString FakeFileSystem::resolve(const QString& path, bool followLast) const {
    // Counted before the path is checked, so rejected paths count too. The recursive overload does
    // not count: a query through several links is one operation.
    ++m_counters->operations;
    if (path.contains(QChar(0)))
        throw FileSystemError(code(std::errc::invalid_argument), path, "invalid path");
    int hops = 0;
    return resolve(path, followLast, hops);
}

// Each step leaves `current` at the spelled path of an existing node. With C:\l linking to D:\x,
// the path C:\l\f first moves `current` to D:\x and then looks for D:\x\f. `hops` is shared with
// the nested calls, so a loop ends at the 41st link however its links are spread.
QString FakeFileSystem::resolve(const QString& path, bool followLast, int& hops) const {
    const QString normalised = platform::winpath::absolute(path, m_currentFolder);
    const QString root = platform::winpath::root(normalised);
    auto check = [&](const QString& key) {
        if (auto failure = m_failures.constFind(key); failure != m_failures.cend())
            throw FileSystemError(*failure, path, "injected failure");
    };
    const std::shared_ptr<Node> rootNode = m_nodes.value(keyOf(root));
    if (!rootNode)
        return {};
    check(keyOf(root));
    QString current = rootNode->spelled;
    const QStringList names = normalised.mid(root.size()).split(u'\\', Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < names.size(); ++i) {
        const bool last = i + 1 == names.size();
        const QString key = keyOf(below(current, names[i]));
        const std::shared_ptr<Node> node = m_nodes.value(key);
        if (!node)
            return {};
        check(key);
        if (node->type == EntryType::link && (!last || followLast)) {
            if (++hops > kMaxHops)
                throw FileSystemError(code(std::errc::too_many_symbolic_link_levels), path,
                                      "link loop");
            // `current` is still the link's folder here, which is where a relative target starts.
            // Links in the target are followed to the end, the last one too.
            current = resolve(platform::winpath::absolute(node->target, current), true, hops);
            if (current.isEmpty())
                return {};
        } else {
            current = node->spelled;
        }
        if (!last && m_nodes.value(keyOf(current))->type != EntryType::folder)
            return {};
    }
    return current;
}

// Takes only a non-empty path that `resolve` returned; for others the lookup gives a null pointer.
// The reference stays good because the hash still owns the node.
const FakeFileSystem::Node& FakeFileSystem::nodeAt(const QString& spelled) const {
    return *m_nodes.value(keyOf(spelled));
}

EntryType FakeFileSystem::entryType(const QString& path) const {
    const QString spelled = resolve(path, false);
    return spelled.isEmpty() ? EntryType::missing : nodeAt(spelled).type;
}

EntryType FakeFileSystem::targetType(const QString& path) const {
    const QString spelled = resolve(path, true);
    return spelled.isEmpty() ? EntryType::missing : nodeAt(spelled).type;
}

QString FakeFileSystem::canonicalPath(const QString& path) const {
    const QString spelled = resolve(path, true);
    if (spelled.isEmpty())
        throw FileSystemError(code(std::errc::no_such_file_or_directory), path, "not found");
    return spelled;
}

platform::FileTime FakeFileSystem::modificationTime(const QString& path) const {
    return nodeAt(canonicalPath(path)).modified;
}

platform::FileStatus FakeFileSystem::status(const QString& path) const {
    const QString spelled = resolve(path, true);
    if (spelled.isEmpty())
        return {};
    const Node& node = nodeAt(spelled);
    platform::FileStatus status;
    status.type = node.type == EntryType::link ? EntryType::other : node.type;
    // The type decides, since a node made again as a folder still holds its old content.
    status.size = node.type == EntryType::file ? node.content.size() : 0;
    status.modified = node.modified;
    status.changed = node.modified;
    return status;
}

// Children are given as they are: links are not followed, and a failure set on a child does not
// show until that child is asked for.
std::vector<platform::FolderEntry> FakeFileSystem::listFolder(const QString& path) const {
    const Node& folder = nodeAt(canonicalPath(path));
    if (folder.type != EntryType::folder)
        throw FileSystemError(code(std::errc::not_a_directory), path, "not a folder");
    std::vector<platform::FolderEntry> entries;
    for (const QString& key : folder.children) {
        const Node& child = *m_nodes.value(key);
        entries.push_back({child.name, child.type});
    }
    return entries;
}

std::unique_ptr<platform::OpenFile> FakeFileSystem::openForReading(const QString& path) const {
    const Node& file = nodeAt(canonicalPath(path));
    if (file.type != EntryType::file)
        throw FileSystemError(code(file.type == EntryType::folder ? std::errc::is_a_directory
                                                                  : std::errc::invalid_argument),
                              path, "not a regular file");
    // The open file keeps the content of this moment; adding the path again later does not change
    // what it reads.
    return std::make_unique<FakeOpenFile>(file.content, m_counters);
}

namespace {

FakeOpenFile::FakeOpenFile(QByteArray content, std::shared_ptr<FakeFileSystem::Counters> counters)
    : m_content(std::move(content))
    , m_counters(std::move(counters)) {
    ++m_counters->open;
    ++m_counters->opens;
}

FakeOpenFile::~FakeOpenFile() {
    --m_counters->open;
}

QByteArray FakeOpenFile::readAt(qint64 offset, qint64 count) {
    if (offset < 0 || count < 0)
        throw FileSystemError(code(std::errc::invalid_argument), {}, "invalid read");
    // The count asked for is recorded, not the bytes returned: reading 100 bytes at offset 8 of a
    // 10-byte file returns 2 and records 100.
    m_counters->largestRead = std::max(m_counters->largestRead, count);
    if (offset >= m_content.size())
        return {};
    return m_content.mid(offset, count);
}

} // namespace

} // namespace testing_support
