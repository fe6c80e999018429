// The whole-file lock on Windows: against a second holder in this process and in another one.
#include "platform/file_lock.h"

#include "platform/process.h"
#include "testing/test_main/await.h"
#include "testing/test_main/write_file.h"
#include "testing/windows_child/windows_child.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::await;

namespace {

// The exit code of the child that tries to lock `path`: 0 locked, 1 held elsewhere, 2 failed.
int lockFromAnotherProcess(const QString& path) {
    platform::ProcessSpec spec;
    spec.program = testing_support::windowsChildPath();
    // The child gets the path as an argument with backslashes, the native Windows form.
    spec.arguments = {QStringLiteral("lock"), QDir::toNativeSeparators(path)};
    auto child = await(testing_support::startChild(spec));
    return await(child->exitCode(), 60s);
}

// GoogleTest builds a new fixture for each test, so each has its own folder and no lock carries
// over from another test.
class FileLockWin : public ::testing::Test {
protected:
    QString lockPath() const { return m_dir.filePath(QStringLiteral("runtime.lock")); }

    QTemporaryDir m_dir;
};

TEST_F(FileLockWin, ASecondHolderInThisProcessIsRefusedUntilTheFirstLetsGo) {
    ASSERT_TRUE(m_dir.isValid());
    auto first = platform::tryLockFile(lockPath());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->path(), lockPath());
    // A lock held elsewhere gives null, not an exception; exceptions are for paths that cannot be
    // opened.
    EXPECT_EQ(platform::tryLockFile(lockPath()), nullptr);
    first->release();
    first->release(); // a second release does nothing
    // `first` still exists here, so release() alone frees the lock.
    auto second = platform::tryLockFile(lockPath());
    EXPECT_NE(second, nullptr);
    // Destroying the holder without calling release() must free the lock as well.
    second.reset();
    EXPECT_NE(platform::tryLockFile(lockPath()), nullptr);
}

TEST_F(FileLockWin, AnotherProcessSeesTheLockUntilItIsReleased) {
    ASSERT_TRUE(m_dir.isValid());
    auto lock = platform::tryLockFile(lockPath());
    ASSERT_NE(lock, nullptr);
    // A child is needed because a refusal inside this process does not show that other processes
    // are kept out.
    EXPECT_EQ(lockFromAnotherProcess(lockPath()), 1);
    lock->release();
    EXPECT_EQ(lockFromAnotherProcess(lockPath()), 0);
}

TEST_F(FileLockWin, TheLockedFileIsMadeWhenMissingAndNeverWritten) {
    ASSERT_TRUE(m_dir.isValid());
    {
        auto lock = platform::tryLockFile(lockPath());
        ASSERT_NE(lock, nullptr);
        EXPECT_TRUE(QFile::exists(lockPath()));
        EXPECT_EQ(QFileInfo(lockPath()).size(), 0);
    }
    // The first lock ended with its block, so this write meets no lock.
    testing_support::writeFile(lockPath(), "12345");
    auto lock = platform::tryLockFile(lockPath());
    ASSERT_NE(lock, nullptr);
    // Released before the file is read back, so the lock cannot get in the way of the read.
    lock->release();
    QFile file(lockPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("12345"));
}

TEST_F(FileLockWin, WhatCannotBeOpenedFails) {
    ASSERT_TRUE(m_dir.isValid());
    // A folder, a file in a folder that does not exist, and a name with a NUL inside. Cut at the
    // NUL, the last would name runtime.lock, which could be locked, and nothing would be thrown.
    for (const QString& path : {m_dir.path(), m_dir.filePath(QStringLiteral("absent/lock")),
                                lockPath() + QChar(0) + QStringLiteral("x")}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_THROW(platform::tryLockFile(path), platform::FileSystemError);
    }
}

} // namespace
