/*
 * Real files and links are made in a temporary folder, and the host file system's answers about
 * them are checked. Status goes by name and follows links, while an open file stays bound to the
 * file it was opened on, whatever its name later leads to.
 */
#include "platform/file_system.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using platform::EntryType;
using platform::hostFileSystem;

namespace {

TEST(HostFileStatus, FollowsLinksAndReportsSizeAndTimes) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(u"f"_s);
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("12345");
        ASSERT_TRUE(f.flush()); // else the write at close would move the time again
        ASSERT_TRUE(f.setFileTime(QDateTime::fromSecsSinceEpoch(1'000'000'000, Qt::UTC),
                                  QFileDevice::FileModificationTime));
    }
    ASSERT_TRUE(QFile::link(path, dir.filePath(u"link"_s)));
    ASSERT_TRUE(QFile::link(dir.filePath(u"gone"_s), dir.filePath(u"dangling"_s)));

    const platform::FileStatus status = hostFileSystem().status(path);
    EXPECT_EQ(status.type, EntryType::file);
    EXPECT_EQ(status.size, 5);
    EXPECT_EQ(status.modified, std::chrono::system_clock::from_time_t(1'000'000'000));
    EXPECT_GT(status.changed, status.modified); // setting the time back is itself a change
    // The whole status is compared, so asking through the link must give the target's values in
    // every compared field.
    EXPECT_EQ(hostFileSystem().status(dir.filePath(u"link"_s)), status);

    EXPECT_EQ(hostFileSystem().status(dir.path()).type, EntryType::folder);
    EXPECT_EQ(hostFileSystem().status(dir.filePath(u"dangling"_s)).type, EntryType::missing);
    EXPECT_EQ(hostFileSystem().status(dir.filePath(u"missing"_s)).type, EntryType::missing);
    // A path that goes through a regular file counts as missing and is not an error.
    EXPECT_EQ(hostFileSystem().status(path + u"/below-a-file"_s).type, EntryType::missing);
    // The literal keeps its inner NUL, so this must fail and not be looked up as "a".
    EXPECT_THROW(hostFileSystem().status(u"a\u0000b"_s), platform::FileSystemError);
}

TEST(HostOpenFile, CurrentLengthFollowsTheOpenFileNotItsName) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(u"f"_s);
    // The file closes when the lambda returns, so the bytes are written out before the next step
    // looks at them.
    const auto write = [](const QString& p, const QByteArray& bytes, QIODevice::OpenMode mode) {
        QFile f(p);
        ASSERT_TRUE(f.open(mode));
        f.write(bytes);
    };
    write(path, "12345", QIODevice::WriteOnly);
    const std::unique_ptr<platform::OpenFile> file = hostFileSystem().openForReading(path);
    write(path, "678", QIODevice::Append);
    // length() stays at the 5 bytes found on opening; currentLength() asks again and gives 5 + 3 =
    // 8.
    EXPECT_EQ(file->length(), 5);
    EXPECT_EQ(file->currentLength(), 8);

    // Once the name leads to another file, the open one keeps its own length.
    write(dir.filePath(u"other"_s), "x", QIODevice::WriteOnly);
    // Removing the name does not end the file while it is still open, so its 8 bytes can still be
    // measured.
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QFile::rename(dir.filePath(u"other"_s), path));
    EXPECT_EQ(file->currentLength(), 8);
    EXPECT_EQ(hostFileSystem().status(path).size, 1);
}

} // namespace
