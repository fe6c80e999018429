/*
 * One folder with a file, a subfolder, a FIFO and working, dangling and looping links is built
 * afresh for each test, and the host file system is asked about it. The tests separate questions
 * about an entry itself from those that follow links. They also separate "missing" as an ordinary
 * answer from cases that must throw. The last test runs its queries in an unprivileged child,
 * because permission bits do not stop a privileged user.
 */
#include "platform/file_system.h"

#include "testing/test_main/unprivileged_child.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using platform::EntryType;
using platform::FileSystemError;
using platform::hostFileSystem;

namespace {

class HostFileSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        // The temporary folder may itself be reached through a link; canonical paths from the file
        // system only equal those built by at() if the root is canonical too.
        root = QDir(m_dir.path()).canonicalPath();
        QFile file(at(u"file"_s));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Each digit equals its own offset, so the bytes of a read show where it began.
        file.write("0123456789");
        file.close();
        ASSERT_TRUE(QDir(root).mkdir(u"folder"_s));
        ASSERT_TRUE(QFile::link(at(u"file"_s), at(u"link"_s)));
        // A relative target, resolved from the folder that holds the link; the other links use
        // absolute ones.
        ASSERT_TRUE(QFile::link(u"folder"_s, at(u"folder-link"_s)));
        ASSERT_TRUE(QFile::link(at(u"nowhere"_s), at(u"dangling"_s)));
        // A link can be made before its target exists, which lets the two point at each other.
        ASSERT_TRUE(QFile::link(at(u"loop-b"_s), at(u"loop-a"_s)));
        ASSERT_TRUE(QFile::link(at(u"loop-a"_s), at(u"loop-b"_s)));
        ASSERT_EQ(::mkfifo(QFile::encodeName(at(u"fifo"_s)).constData(), 0600), 0);
    }

    QString at(const QString& name) const { return root + u'/' + name; }

    QTemporaryDir m_dir;
    QString root;
};

} // namespace

TEST_F(HostFileSystemTest, TellsEntryTypesWithAndWithoutFollowingLinks) {
    const auto& fs = hostFileSystem();
    struct Case {
        const char* name;
        EntryType own;
        EntryType target;
    };
    for (const Case& c : {Case{"file", EntryType::file, EntryType::file},
                          Case{"folder", EntryType::folder, EntryType::folder},
                          Case{"link", EntryType::link, EntryType::file},
                          Case{"folder-link", EntryType::link, EntryType::folder},
                          Case{"dangling", EntryType::link, EntryType::missing},
                          Case{"fifo", EntryType::other, EntryType::other},
                          Case{"missing", EntryType::missing, EntryType::missing},
                          Case{"file/below", EntryType::missing, EntryType::missing}}) {
        const QString path = at(QString::fromUtf8(c.name));
        EXPECT_EQ(fs.entryType(path), c.own) << c.name;
        EXPECT_EQ(fs.targetType(path), c.target) << c.name;
    }
    // The entry itself is plainly a link, but following it goes from loop-a to loop-b and back
    // without end, so the target is a failure and not "missing".
    EXPECT_EQ(fs.entryType(at(u"loop-a"_s)), EntryType::link);
    EXPECT_THROW(fs.targetType(at(u"loop-a"_s)), FileSystemError);
}

TEST_F(HostFileSystemTest, ResolvesLinksAndFailsForWhatIsNotThere) {
    const auto& fs = hostFileSystem();
    EXPECT_EQ(fs.canonicalPath(at(u"link"_s)), at(u"file"_s));
    // The link leads to root/folder, ".." goes up to root, and "folder/./" comes back to
    // root/folder.
    EXPECT_EQ(fs.canonicalPath(at(u"folder-link/../folder/./"_s)), at(u"folder"_s));
    for (const QString& name : {u"dangling"_s, u"missing"_s, u"loop-a"_s})
        EXPECT_THROW(fs.canonicalPath(at(name)), FileSystemError) << name.toStdString();
    // A NUL would otherwise cut the name short and name another file.
    EXPECT_THROW(fs.canonicalPath(at(u"file"_s) + QChar(0) + u"x"_s), FileSystemError);
    // The loop above has already shown that this throws; here the exception must carry the path as
    // asked for and the system's error number.
    try {
        fs.canonicalPath(at(u"missing"_s));
    } catch (const FileSystemError& error) {
        EXPECT_EQ(error.path(), at(u"missing"_s));
        EXPECT_EQ(error.errorNumber(), ENOENT);
    }
}

TEST_F(HostFileSystemTest, ListsDirectEntriesWithTheirOwnTypes) {
    const auto& fs = hostFileSystem();
    auto entries = fs.listFolder(root);
    // The listing promises no order, so both sides are compared sorted by name.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    std::vector<std::pair<QString, EntryType>> seen;
    for (const auto& entry : entries)
        seen.emplace_back(entry.name, entry.type);
    // The entries "." and ".." are absent, and broken or looping links are listed like the others.
    const std::vector<std::pair<QString, EntryType>> expected = {
        {u"dangling"_s, EntryType::link},    {u"fifo"_s, EntryType::other},
        {u"file"_s, EntryType::file},        {u"folder"_s, EntryType::folder},
        {u"folder-link"_s, EntryType::link}, {u"link"_s, EntryType::link},
        {u"loop-a"_s, EntryType::link},      {u"loop-b"_s, EntryType::link}};
    EXPECT_EQ(seen, expected);
    // The link is followed to a folder that really is empty; what cannot be listed throws, so an
    // empty result is not mistaken for a failure.
    EXPECT_TRUE(fs.listFolder(at(u"folder-link"_s)).empty());
    EXPECT_THROW(fs.listFolder(at(u"file"_s)), FileSystemError);
    EXPECT_THROW(fs.listFolder(at(u"missing"_s)), FileSystemError);
}

TEST_F(HostFileSystemTest, ReadsBoundedPiecesAtAnyOffset) {
    const auto& fs = hostFileSystem();
    auto file = fs.openForReading(at(u"link"_s));
    EXPECT_EQ(file->length(), 10);
    EXPECT_EQ(file->readAt(3, 4), QByteArray("3456"));
    // Asking for 10 bytes from offset 8 of 10 gives the 2 that are left.
    EXPECT_EQ(file->readAt(8, 10), QByteArray("89"));
    // Reading back at the start after a read at the end shows that the offset counts, not where
    // the last read stopped.
    EXPECT_EQ(file->readAt(0, 2), QByteArray("01"));
    // Starting past the end gives no bytes and no exception.
    EXPECT_TRUE(file->readAt(20, 4).isEmpty());
    // Only regular files open: a FIFO would block the loop until a writer came.
    EXPECT_THROW(fs.openForReading(at(u"fifo"_s)), FileSystemError);
    EXPECT_THROW(fs.openForReading(at(u"folder"_s)), FileSystemError);
    EXPECT_THROW(fs.openForReading(at(u"missing"_s)), FileSystemError);
}

TEST_F(HostFileSystemTest, ModificationTimeFollowsLinks) {
    const auto& fs = hostFileSystem();
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(at(u"file"_s)).constData(), &info), 0);
    // Seconds and nanoseconds are added before the cast to the clock's own tick, so the part below
    // a second is compared too.
    const auto expected = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    EXPECT_EQ(fs.modificationTime(at(u"link"_s)), expected);
    // targetType answers "missing" for this link, but there is no time to give, so this call
    // throws.
    EXPECT_THROW(fs.modificationTime(at(u"dangling"_s)), FileSystemError);
}

TEST_F(HostFileSystemTest, UnreadableFoldersFailRatherThanLookEmpty) {
    const auto& fs = hostFileSystem();
    ASSERT_TRUE(QDir(root).mkpath(u"closed/inner"_s));
    // The temporary folder is searchable, so that only the closed folder stops the child.
    ASSERT_EQ(::chmod(QFile::encodeName(root).constData(), 0711), 0);
    // Mode 0 takes away both reading, which a listing needs, and searching, which reaching
    // closed/inner needs. It is set only after the inner folder has been made.
    ASSERT_EQ(::chmod(QFile::encodeName(at(u"closed"_s)).constData(), 0), 0);
    const auto run = testing_support::runUnprivileged([&] {
        // Each result becomes text because the child hands its findings back as a report.
        const auto outcome = [](const std::function<void()>& step) {
            try {
                step();
                return std::string("no failure");
            } catch (const FileSystemError&) {
                return std::string("failed");
            }
        };
        return "listing: " + outcome([&] { fs.listFolder(at(u"closed"_s)); }) +
               "\nan entry inside: " + outcome([&] { fs.entryType(at(u"closed/inner"_s)); });
    });
    ::chmod(QFile::encodeName(at(u"closed"_s)).constData(), 0700);
    // The folder's mode is restored before this check can leave the test, so that the temporary
    // folder can be deleted.
    ASSERT_TRUE(run.ran) << run.report;
    // An entryType that answered "missing" for the hidden entry would show up here as "no
    // failure".
    EXPECT_EQ(run.report, "listing: failed\nan entry inside: failed");
}
