// What cut-off writes of the durable replacement leave, what must stay, and what the pending file
// is written through, on POSIX; Windows' half is in atomic_file_win_test.cpp and, for its core,
// tests/win32/pending_file_test.cpp.
#include "platform/atomic_file.h"

#include "platform/file_system.h"
#include "testing/test_main/write_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

class AtomicWriteLeftovers : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString at(const QString& name) const { return m_dir.filePath(name); }
    QStringList names() const {
        return QDir(m_dir.path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                       QDir::Name);
    }
    // A pending file as a write of `target` makes it, and leaves it when killed before its
    // rename.
    QString cutOffWrite(const QString& target) const {
        const QFileInfo file(target);
        QByteArray name = QFile::encodeName(file.dir().filePath(
            QLatin1Char('.') + file.fileName() + QStringLiteral(".pelvaro-pending-XXXXXX")));
        const int descriptor = ::mkstemp(name.data());
        EXPECT_GE(descriptor, 0);
        EXPECT_EQ(::write(descriptor, "half", 4), 4);
        ::close(descriptor);
        return QFile::decodeName(name);
    }

    QTemporaryDir m_dir;
};

TEST_F(AtomicWriteLeftovers, OnlyTheTargetsOwnPendingFilesGo) {
    const QString target = at(QStringLiteral("secure_store.bin"));
    testing_support::writeFile(target, "whole");
    const QStringList leftovers = {cutOffWrite(target), cutOffWrite(target),
                                   at(QStringLiteral(".secure_store.bin.pelvaro-pending-Ab3xY9"))};
    testing_support::writeFile(leftovers.last(), "half");
    // A user's files of names like the target's (the pending files of earlier versions had some
    // of these forms), near misses of the pending form and another file's pending files.
    for (const char* name :
         {"secure_store.bin.unreadable-20261218T010203.004Z", "secure_store.bin.pending",
          "secure_store.bin.backup", "secure_store.bin.old123", "secure_store.bin.Ab3xY9",
          ".secure_store.bin.pelvaro-pending-Ab3xY", ".secure_store.bin.pelvaro-pending-Ab3xY90",
          ".secure_store.bin.pelvaro-pending-Ab_xY9", "secure_store.bin.pelvaro-pending-Ab3xY9",
          ".secure_store.binpelvaro-pending-Ab3xY9", ".other.bin.pelvaro-pending-Ab3xY9"})
        testing_support::writeFile(at(QString::fromLatin1(name)), "kept");
    // A folder, a link and a FIFO (whose open would wait for a writer) of the pending form.
    ASSERT_TRUE(
        QDir(m_dir.path()).mkdir(QStringLiteral(".secure_store.bin.pelvaro-pending-folder")));
    testing_support::writeFile(at(QStringLiteral("elsewhere")), "linked");
    ASSERT_TRUE(QFile::link(at(QStringLiteral("elsewhere")),
                            at(QStringLiteral(".secure_store.bin.pelvaro-pending-link01"))));
    ASSERT_EQ(
        ::mkfifo(QFile::encodeName(at(QStringLiteral(".secure_store.bin.pelvaro-pending-fifo01")))
                     .constData(),
                 0600),
        0);
    QStringList expected = names();
    for (const QString& leftover : leftovers)
        expected.removeOne(QFileInfo(leftover).fileName());

    QStringList removed = platform::removeAtomicWriteLeftovers(target);
    removed.sort();
    QStringList wanted = leftovers;
    wanted.sort();
    EXPECT_EQ(removed, wanted);
    EXPECT_EQ(names(), expected);
    EXPECT_EQ(QFileInfo(at(QStringLiteral("elsewhere"))).size(), 6);
    // Nothing is left to remove, and a later write goes on as before.
    EXPECT_TRUE(platform::removeAtomicWriteLeftovers(target).isEmpty());
    platform::replaceFileAtomically(target, "next");
    EXPECT_EQ(names(), expected);
}

// A write keeps its pending file locked until it is renamed into place; a file so held is a
// write in flight, here or in another process, whatever its age.
TEST_F(AtomicWriteLeftovers, AFileAWriteHoldsStays) {
    const QString target = at(QStringLiteral("Pelvaro.desktop"));
    const QString inFlight = cutOffWrite(target);
    const int held = ::open(QFile::encodeName(inFlight).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    EXPECT_TRUE(platform::removeAtomicWriteLeftovers(target).isEmpty());
    EXPECT_TRUE(QFileInfo(inFlight).isFile());
    ::close(held);
    EXPECT_EQ(platform::removeAtomicWriteLeftovers(target), QStringList{inFlight});
}

// Another process's removal of leftovers at its start runs while this one writes (a second
// instance without the single-instance claim): every write lands all the same.
TEST_F(AtomicWriteLeftovers, RemovalsRunningBesideWritesMakeNoneFail) {
    const QString target = at(QStringLiteral("secure_store.bin"));
    std::atomic<bool> writing{true};
    std::atomic<int> removals{0};
    std::thread remover([&] {
        while (writing) {
            platform::removeAtomicWriteLeftovers(target);
            ++removals;
        }
    });
    // The writes begin once the removals run.
    while (removals == 0)
        std::this_thread::yield();
    const std::string bytes(64 * 1024, 'w');
    constexpr int writes = 300;
    int failed = 0;
    std::string firstFailure;
    for (int i = 0; i < writes; ++i) {
        try {
            platform::replaceFileAtomically(target, bytes + std::to_string(i));
        } catch (const platform::FileSystemError& error) {
            if (failed++ == 0)
                firstFailure = error.what();
        }
    }
    writing = false;
    remover.join();
    EXPECT_EQ(failed, 0) << "of " << writes << " writes beside " << removals.load()
                         << " removals: " << firstFailure;
    EXPECT_EQ(QFileInfo(target).size(), qint64(bytes.size() + 3));
    EXPECT_EQ(names(), QStringList{QStringLiteral("secure_store.bin")});
}

// A link, or a second name of another file, at the pending name: opened as it stands, the write
// would go into that other file, and the target become the link.
TEST_F(AtomicWriteLeftovers, NothingAtThePendingNameIsWrittenThrough) {
    const QString target = at(QStringLiteral("sessions.json"));
    const QString pending = at(QStringLiteral("sessions.json.pending"));
    const QString outside = at(QStringLiteral("outside/records.txt"));
    testing_support::writeFile(outside, "outside");
    const auto linkers = {+[](const QString& from, const QString& to) {
                              return ::symlink(QFile::encodeName(from).constData(),
                                               QFile::encodeName(to).constData());
                          },
                          +[](const QString& from, const QString& to) {
                              return ::link(QFile::encodeName(from).constData(),
                                            QFile::encodeName(to).constData());
                          }};
    int round = 0;
    for (const auto linkPending : linkers) {
        SCOPED_TRACE(round++ == 0 ? "a symbolic link" : "a hard link");
        ASSERT_EQ(linkPending(outside, pending), 0);
        platform::replaceFileAtomically(target, "agents", {.pendingPath = pending});
        struct stat status {};
        ASSERT_EQ(::lstat(QFile::encodeName(target).constData(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        EXPECT_EQ(status.st_nlink, 1u);
        QFile written(target);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        EXPECT_EQ(written.readAll(), QByteArray("agents"));
        QFile kept(outside);
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), QByteArray("outside"));
        EXPECT_FALSE(QFileInfo::exists(pending));
    }
}

TEST_F(AtomicWriteLeftovers, AMissingFolderHasNone) {
    EXPECT_TRUE(platform::removeAtomicWriteLeftovers(at(QStringLiteral("absent/secure_store.bin")))
                    .isEmpty());
}

} // namespace
