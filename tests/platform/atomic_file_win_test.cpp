// The durable replacement and the private folders on Windows, on the real file system.
#include "platform/atomic_file.h"

#include "platform/file_system.h"
#include "testing/test_main/write_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A file that cannot be opened yields a marker instead of empty bytes, so a comparison fails with
// a telling value and never passes for an empty file.
QByteArray contentOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Works in a temporary folder of its own for each test, removed with the fixture. There is no
// SetUp to check that folder, so each test asserts `m_dir.isValid()` before using it.
class AtomicFileWin : public ::testing::Test {
protected:
    QString at(const QString& name) const { return m_dir.filePath(name); }
    QStringList names() const {
        // Hidden and system entries are listed as well, so a leftover pending file cannot escape
        // the checks by its attributes. Sorting by name keeps the comparisons independent of the
        // order on disk.
        return QDir(m_dir.path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                       QDir::Name);
    }

    QTemporaryDir m_dir;
};

TEST_F(AtomicFileWin, ReplacesTheWholeFileAndLeavesNoPendingFile) {
    ASSERT_TRUE(m_dir.isValid());
    const QString target = at(QStringLiteral("sessions.json"));
    testing_support::writeFile(target, QByteArray(10000, 'o'));
    // Larger and smaller than before: nothing of the old content may remain.
    for (const std::string& bytes : {std::string(20000, 'n'), std::string("{}")}) {
        // In the second round the target already holds 20000 bytes: putting the 2 bytes of "{}"
        // over them without cutting the file would leave 19998 old ones behind.
        platform::replaceFileAtomically(target, bytes);
        EXPECT_EQ(contentOf(target), QByteArray::fromStdString(bytes));
        EXPECT_EQ(names(), QStringList{QStringLiteral("sessions.json")});
    }
}

TEST_F(AtomicFileWin, WritesThroughTheGivenPendingFileReplacingWhatItHeld) {
    ASSERT_TRUE(m_dir.isValid());
    const QString target = at(QStringLiteral("store"));
    const QString pending = at(QStringLiteral("store.next"));
    // Longer than what is written next: if the pending file were not emptied first, 4091 of these
    // characters would follow the 5 bytes of "fresh" into the target.
    testing_support::writeFile(pending, QByteArray(4096, '#'));
    platform::replaceFileAtomically(target, "fresh", {.pendingPath = pending});
    EXPECT_EQ(contentOf(target), QByteArray("fresh"));
    EXPECT_FALSE(QFile::exists(pending));
}

TEST_F(AtomicFileWin, AFailedRenameKeepsTheTargetAndRemovesThePendingFile) {
    ASSERT_TRUE(m_dir.isValid());
    // A folder that is not empty cannot be replaced by a file.
    const QString blocked = at(QStringLiteral("blocked"));
    ASSERT_TRUE(QDir(blocked).mkpath(QStringLiteral("inner")));
    try {
        platform::replaceFileAtomically(blocked, "bytes");
        // ADD_FAILURE does not return from the test, so the checks of the folder below still run.
        ADD_FAILURE() << "the rename over a folder succeeded";
    } catch (const platform::FileSystemError& error) {
        // The error has to name the target the caller asked for, not the pending file, which the
        // caller never chose.
        EXPECT_EQ(error.path(), blocked);
        EXPECT_NE(error.errorNumber(), 0);
    }
    EXPECT_TRUE(QFileInfo(blocked).isDir());
    // The full listing also shows that the pending file is gone although the rename failed.
    EXPECT_EQ(names(), QStringList{QStringLiteral("blocked")});
}

TEST_F(AtomicFileWin, AMissingFolderFailsWithoutMakingIt) {
    ASSERT_TRUE(m_dir.isValid());
    const QString target = at(QStringLiteral("absent/file"));
    EXPECT_THROW(platform::replaceFileAtomically(target, "bytes"), platform::FileSystemError);
    // Making folders is left to `createPrivateFolders`; a replacement must not bring one into
    // being as a side effect.
    EXPECT_FALSE(QFileInfo::exists(at(QStringLiteral("absent"))));
}

TEST_F(AtomicFileWin, MakesEveryMissingFolderWhicheverSeparatorsThePathUses) {
    ASSERT_TRUE(m_dir.isValid());
    // The first path has forward slashes, the second backslashes. The third repeats the first,
    // since finding the folders in place must count as success.
    const std::vector<QString> paths = {
        at(QStringLiteral("a/b/c")), QDir::toNativeSeparators(at(QStringLiteral("d/e/f"))),
        at(QStringLiteral("a/b/c")), // already there
    };
    for (const QString& path : paths) {
        SCOPED_TRACE(path.toStdString());
        platform::createPrivateFolders(path);
        EXPECT_TRUE(QFileInfo(QDir::fromNativeSeparators(path)).isDir());
    }
}

TEST_F(AtomicFileWin, AFileInTheWayOfAFolderFails) {
    ASSERT_TRUE(m_dir.isValid());
    testing_support::writeFile(at(QStringLiteral("plain")), "x");
    // The file stands once where the last folder should be and once where a parent should be; both
    // must throw.
    for (const QString& path : {at(QStringLiteral("plain")), at(QStringLiteral("plain/below"))}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_THROW(platform::createPrivateFolders(path), platform::FileSystemError);
    }
    EXPECT_TRUE(QFileInfo(at(QStringLiteral("plain"))).isFile());
}

// A write cut off before its rename leaves its pending file; only files of that form go, never a
// user's file of a name like the target's or a folder of that form.
TEST_F(AtomicFileWin, TheLeftoverPendingFileOfACutOffWriteGoes) {
    ASSERT_TRUE(m_dir.isValid());
    const QString target = at(QStringLiteral("secure_store.bin"));
    const QString leftover = at(QStringLiteral(".secure_store.bin.pelvaro-pending-Ab3xY9"));
    testing_support::writeFile(target, "whole");
    testing_support::writeFile(leftover, "half");
    // These begin with the target's name but lack the leading dot and the marker of a pending
    // file.
    const QStringList kept = {target + QStringLiteral(".unreadable-20261218T010203.004Z"),
                              target + QStringLiteral(".pending"),
                              target + QStringLiteral(".backup")};
    for (const QString& path : kept)
        testing_support::writeFile(path, "kept");
    EXPECT_EQ(platform::removeAtomicWriteLeftovers(target), QStringList{leftover});
    EXPECT_FALSE(QFileInfo::exists(leftover));
    EXPECT_EQ(contentOf(target), QByteArray("whole"));
    for (const QString& path : kept)
        EXPECT_TRUE(QFileInfo(path).isFile()) << path.toStdString();

    // The name is free again because the leftover was just removed. A folder now takes exactly
    // that name, so only its kind can keep it from removal.
    ASSERT_TRUE(QDir(m_dir.path()).mkdir(QFileInfo(leftover).fileName()));
    EXPECT_TRUE(platform::removeAtomicWriteLeftovers(target).isEmpty());
    EXPECT_TRUE(QFileInfo(leftover).isDir());
}

} // namespace
