// The host file system's status and times on Windows, on real files.
#include "platform/file_system.h"

#include "testing/test_main/write_file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace Qt::StringLiterals;
using platform::EntryType;
using platform::hostFileSystem;

namespace {

// There is no SetUp here, so each test checks for itself that the temporary folder was made.
class HostFileSystemWin : public ::testing::Test {
protected:
    QString at(const QString& name) const { return m_dir.filePath(name); }

    // A file of `bytes` whose modification time is `seconds` after 1970.
    void writeDated(const QString& path, const QByteArray& bytes, qint64 seconds) {
        // Opening with WriteOnly empties an existing file, so writing the same path again leaves
        // only the new bytes.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        ASSERT_TRUE(file.flush()); // else the write at close would move the time again
        ASSERT_TRUE(file.setFileTime(QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC),
                                     QFileDevice::FileModificationTime));
    }

    QTemporaryDir m_dir;
};

TEST_F(HostFileSystemWin, StatusGivesTypeSizeAndTheTimesTheFileHolds) {
    ASSERT_TRUE(m_dir.isValid());
    const QString path = at(u"f"_s);
    // Before 1970 and after 2038 too: the ticks count from 1601.
    for (const qint64 seconds : {qint64(1'000'000'000), qint64(-86'400), qint64(4'102'444'800)}) {
        // The three times fall in 2001, on the last day of 1969 and at the start of 2100. 1970
        // lies 11,644,473,600 seconds after 1601, so -86,400 becomes 11,644,387,200, still a
        // positive count.
        SCOPED_TRACE(seconds);
        writeDated(path, "12345", seconds);
        const platform::FileStatus status = hostFileSystem().status(path);
        EXPECT_EQ(status.type, EntryType::file);
        EXPECT_EQ(status.size, 5);
        EXPECT_EQ(status.modified, std::chrono::system_clock::from_time_t(seconds));
        // Both calls must turn the file's ticks into the same clock time.
        EXPECT_EQ(hostFileSystem().modificationTime(path), status.modified);
        // Setting the time back is itself a change of the entry.
        EXPECT_GT(status.changed, std::chrono::system_clock::from_time_t(1'500'000'000));
    }
}

TEST_F(HostFileSystemWin, StatusTellsFoldersAndWhatIsNotThere) {
    ASSERT_TRUE(m_dir.isValid());
    testing_support::writeFile(at(u"f"_s), "x");
    EXPECT_EQ(hostFileSystem().status(m_dir.path()).type, EntryType::folder);
    // A folder's size is given as 0, whatever it holds.
    EXPECT_EQ(hostFileSystem().status(m_dir.path()).size, 0);
    // A missing name, a name below a missing folder and a name below a regular file all give the
    // same answer, without an exception.
    for (const QString& path : {at(u"missing"_s), at(u"missing/below"_s), at(u"f/below"_s)}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(hostFileSystem().status(path).type, EntryType::missing);
    }
    // Cut at the NUL, this would ask about C:\a, so it must fail and not answer for another path.
    EXPECT_THROW(hostFileSystem().status(u"C:\\a\u0000b"_s), platform::FileSystemError);
}

TEST_F(HostFileSystemWin, OneFileHasOneIdentityHoweverItIsSpelled) {
    ASSERT_TRUE(m_dir.isValid());
    testing_support::writeFile(at(u"Name.txt"_s), "one");
    testing_support::writeFile(at(u"other.txt"_s), "two");
    ASSERT_TRUE(QDir(m_dir.path()).mkdir(u"sub"_s));
    const platform::FileIdentity identity = hostFileSystem().status(at(u"Name.txt"_s)).identity;
    // Without this check, a status that left each identity at its default would pass the equality
    // checks below.
    EXPECT_NE(identity, platform::FileIdentity{});
    // Backslashes, other letter case and a detour through a subfolder all lead to the same file.
    for (const QString& spelling : {QDir::toNativeSeparators(at(u"Name.txt"_s)), at(u"NAME.TXT"_s),
                                    at(u"sub/../Name.txt"_s)}) {
        SCOPED_TRACE(spelling.toStdString());
        EXPECT_EQ(hostFileSystem().status(spelling).identity, identity);
    }
    // A neighbour in the same folder must differ, so the identity cannot stand for the folder or
    // the volume alone.
    EXPECT_NE(hostFileSystem().status(at(u"other.txt"_s)).identity, identity);
}

TEST_F(HostFileSystemWin, TypesListingsAndCanonicalPaths) {
    ASSERT_TRUE(m_dir.isValid());
    // No mkdir comes first; the folder tested below comes into being with this write.
    testing_support::writeFile(at(u"folder/inner.txt"_s), "x");
    testing_support::writeFile(at(u"file.txt"_s), "y");
    EXPECT_EQ(hostFileSystem().entryType(at(u"folder"_s)), EntryType::folder);
    EXPECT_EQ(hostFileSystem().targetType(at(u"file.txt"_s)), EntryType::file);
    EXPECT_EQ(hostFileSystem().entryType(at(u"nothing"_s)), EntryType::missing);

    std::vector<QString> names;
    for (const platform::FolderEntry& entry : hostFileSystem().listFolder(m_dir.path()))
        names.push_back(entry.name);
    // Sorted because the listing's order is not relied on. inner.txt is not expected, as only
    // direct entries are listed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<QString>{u"file.txt"_s, u"folder"_s}));
    // The folder holds two entries, so a result of one shows that the limit is applied.
    EXPECT_EQ(hostFileSystem().listFolderFirst(m_dir.path(), 1).size(), 1u);

    // Compared by identity and not by text, since the canonical spelling of the temporary folder
    // may differ from the one at() uses.
    const QString canonical = hostFileSystem().canonicalPath(at(u"folder/../file.txt"_s));
    EXPECT_EQ(hostFileSystem().status(canonical).identity,
              hostFileSystem().status(at(u"file.txt"_s)).identity);
    EXPECT_FALSE(canonical.contains(u".."_s));
    // status and entryType have an answer for a missing entry, but there is no canonical path to
    // give, so this throws.
    EXPECT_THROW(hostFileSystem().canonicalPath(at(u"nothing"_s)), platform::FileSystemError);
}

TEST_F(HostFileSystemWin, AnOpenFileReadsAnyPieceAndFollowsItsGrowth) {
    ASSERT_TRUE(m_dir.isValid());
    const QString path = at(u"f"_s);
    testing_support::writeFile(path, "0123456789");
    const auto file = hostFileSystem().openForReading(path);
    EXPECT_EQ(file->length(), 10);
    EXPECT_EQ(file->readAt(3, 4), QByteArray("3456"));
    // Only 2 bytes are left from offset 8, so a request for 100 gives those.
    EXPECT_EQ(file->readAt(8, 100), QByteArray("89"));
    EXPECT_EQ(file->readAt(20, 5), QByteArray());
    // Windows refuses this open unless the reader opened the file sharing it for writing, so
    // `file` must not block writers.
    QFile more(path);
    ASSERT_TRUE(more.open(QIODevice::Append));
    more.write("ab");
    // Closing writes out Qt's buffer; before that, "ab" might not yet count in the file's length.
    more.close();
    EXPECT_EQ(file->length(), 10);
    // 10 bytes at opening plus the 2 appended; length() above still gives the old number.
    EXPECT_EQ(file->currentLength(), 12);
    EXPECT_THROW(hostFileSystem().openForReading(m_dir.path()), platform::FileSystemError);
    EXPECT_THROW(hostFileSystem().openForReading(at(u"nothing"_s)), platform::FileSystemError);
}

} // namespace
