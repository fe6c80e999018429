/*
 * Checks that a SessionStore has its folder to itself and that its saves reach sessions.json whole
 * and in order. load() takes the lock and close() gives it back, so each store here is loaded
 * first and closed before another one may load the folder. A save goes to the pending file, which
 * is then renamed over the target. ScriptedWriter replaces the writing step through the store's
 * options to delay, fail or count writes, then hands over to the real writeSessionFile.
 */
#include "tests/tolvane/session/session_store_fixture.h"

#include "platform/file_lock.h"
#include "testing/test_main/captured_log.h"
#include "tolvane/session/session_store_file.h"

#include <QDir>
#include <QFileInfo>

#include <atomic>
#include <chrono>
#include <thread>

#if defined(__unix__)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#include "testing/windows_child/windows_child.h"
#endif

using namespace session_store_testing;
using namespace std::chrono_literals;
using testing_support::await;
using testing_support::spinFor;
using testing_support::spinUntil;
namespace codes = tolvane::session::store_codes;

namespace {

// Probes by taking the lock: a successful attempt holds it only until the function returns, so the
// probe leaves it free.
bool lockIsFree(const QString& folder) {
    auto lock = platform::tryLockFile(QDir(folder).filePath(QStringLiteral("runtime.lock")));
    return lock != nullptr;
}

// A writer whose writes can be made to wait, fail, and be watched from the test.
struct ScriptedWriter {
    std::atomic<int> started{0};
    std::atomic<int> running{0};
    // The highest value `running` ever reached; 1 proves that writes never overlapped.
    std::atomic<int> mostAtOnce{0};
    // How many of the next writes fail; each failure takes one off.
    std::atomic<int> failNext{0};
    std::atomic<bool> gate{true};

    SessionStoreOptions options() {
        SessionStoreOptions options;
        // The lambda captures `this`, so the writer must outlive the store that uses it; the tests
        // declare it first.
        options.writer = [this](const QString& pending, const QString& target,
                                const std::string& text) {
            ++started;
            const int now = ++running;
            int most = mostAtOnce.load();
            // Raises the maximum without a mutex. When the exchange fails, `most` is reloaded with
            // the current value, so the loop ends once another thread has stored an equal or
            // higher count.
            while (now > most && !mostAtOnce.compare_exchange_weak(most, now)) {
            }
            // The write already counts as started and running while it waits, so a test can see it
            // blocked and a second one would show in mostAtOnce.
            while (!gate.load())
                std::this_thread::sleep_for(1ms);
            // Makes each write last long enough for an overlap to be noticed.
            std::this_thread::sleep_for(5ms);
            --running;
            // Fails before writeSessionFile is called, so an injected failure leaves the disk
            // untouched.
            if (failNext.load() > 0) {
                --failNext;
                throw platform::FileSystemError(28, pending, "injected: no space left");
            }
            tolvane::session::writeSessionFile(pending, target, text);
        };
        return options;
    }
};

} // namespace

TEST_F(SessionStoreTest, ASecondStoreOnTheFolderIsRefusedWhileTheFirstHoldsIt) {
    SessionStore first(folder());
    await(first.load());
    SessionStore second(folder());
    EXPECT_EQ(codeOf(failureOf(second.load())), codes::homeInUse);
    // Constructing the second store is allowed; only its load is refused, and it stays unloaded.
    EXPECT_FALSE(second.isLoaded());

    // The first keeps working.
    first.agents().insertOrAssign("a", json::object());
    await(first.save());
    EXPECT_EQ(sessionsObject().at("agents").as_array().size(), 1u);

    await(first.close());
    EXPECT_TRUE(lockIsFree(folder()));
    // The refused object is not spent: the same store loads once the folder is free.
    await(second.load());
    EXPECT_TRUE(second.agents().contains("a"));
    EXPECT_FALSE(lockIsFree(folder()));
    closeQuietly(second);
}

#if defined(__unix__)
TEST_F(SessionStoreTest, AnotherProcessSeesTheLock) {
    SessionStore store(folder());
    await(store.load());
    const QByteArray path = QFile::encodeName(store.lockFilePath());
    // The child only makes system calls: nothing else is safe after fork in a threaded program.
    auto probe = [&path] {
        const pid_t child = ::fork();
        if (child == 0) {
            // The child opens the file itself and asks for its own lock: fcntl locks belong to a
            // process and are not inherited through fork. A write lock needs a descriptor open for
            // writing.
            const int descriptor = ::open(path.constData(), O_WRONLY | O_APPEND);
            // Zeroed start and length, counted from the beginning, cover the whole file however
            // long it is.
            struct flock range = {};
            range.l_type = F_WRLCK;
            range.l_whence = SEEK_SET;
            // _exit skips the exit handlers and buffers copied from the parent. The code is 0 only
            // when the file was opened and locked.
            _exit(descriptor >= 0 && ::fcntl(descriptor, F_SETLK, &range) == 0 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child ended by a signal gives -1, which matches neither expected answer.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(probe(), 1);
    await(store.close());
    EXPECT_EQ(probe(), 0);
}
#else
TEST_F(SessionStoreTest, AnotherProcessSeesTheLock) {
    SessionStore store(folder());
    await(store.load());
    // The child's exit code: 0 when it could lock the file, 1 when another holder has it.
    const auto probe = [&store] {
        platform::ProcessSpec spec;
        spec.program = testing_support::windowsChildPath();
        spec.arguments = {QStringLiteral("lock"), QDir::toNativeSeparators(store.lockFilePath())};
        const auto child = await(testing_support::startChild(spec));
        return await(child->exitCode(), 60s);
    };
    EXPECT_EQ(probe(), 1);
    await(store.close());
    EXPECT_EQ(probe(), 0);
}
#endif

TEST_F(SessionStoreTest, CloseWaitsForQueuedWritesThenReleasesTheLock) {
    ScriptedWriter writer;
    // Closed before the save, so the first write is sure to block.
    writer.gate = false;
    SessionStore store(folder(), writer.options());
    await(store.load());
    store.agents().insertOrAssign("a", json::object());
    auto saved = store.save();
    auto closing = store.close();
    ASSERT_TRUE(spinUntil([&] { return writer.started.load() == 1; }));
    // Time for the close to finish too early, if it did not wait for the write.
    spinFor(30ms);
    EXPECT_FALSE(closing.isDone());
    // The lock must outlast the write, or another store could load the folder while the file is
    // still being replaced.
    EXPECT_FALSE(lockIsFree(folder()));
    writer.gate = true;
    await(closing);
    // Not awaited on its own: the finished close implies that the queued save is finished too.
    EXPECT_TRUE(saved.isDone());
    EXPECT_FALSE(saved.failed());
    EXPECT_TRUE(lockIsFree(folder()));
    EXPECT_TRUE(sessionsObject().at("agents").as_array().size() == 1);
}

TEST_F(SessionStoreTest, WritesRunOneAtATimeEachWithItsOwnSnapshotAndAFailureBlocksNothing) {
    ScriptedWriter writer;
    writer.failNext = 1;
    SessionStore store(folder(), writer.options());
    await(store.load());
    store.agents().insertOrAssign("a", json::object());
    auto first = store.save();
    store.agents().insertOrAssign("b", json::object());
    auto second = store.save();
    store.agents().insertOrAssign("c", json::object());
    auto third = store.save();
    // Removed from memory after the third save was called. The snapshots are {a}, {a, b} and {a,
    // b, c}; had the text been taken at write time, the file would end with two agents and not
    // three.
    store.agents().erase("c");

    // A FileSystemError has no code here, so codeOf gives the marker followed by the message and
    // the path.
    EXPECT_EQ(codeOf(failureOf(first)),
              "<uncoded> injected: no space left: " + store.pendingFilePath().toStdString());
    await(second);
    await(third);
    EXPECT_EQ(writer.mostAtOnce.load(), 1);
    // The failed write is counted as well.
    EXPECT_EQ(writer.started.load(), 3);
    // The last save's snapshot, taken when it was called.
    EXPECT_EQ(sessionsObject().at("agents").as_array().size(), 3u);
    closeQuietly(store);
}

TEST_F(SessionStoreTest, AFailedRealWriteKeepsTheFileAndTheNextSaveWorks) {
    SessionStore store(folder());
    await(store.load());
    store.agents().insertOrAssign("a", json::object());
    await(store.save());
    const QByteArray before = sessions();

    // A folder in the way of the pending name: the write fails before the file is touched, with
    // the system's own error number.
#if defined(__unix__)
    constexpr int folderInTheWay = EISDIR;
#else
    constexpr int folderInTheWay = 5; // ERROR_ACCESS_DENIED
#endif
    ASSERT_TRUE(QDir(folder()).mkpath(QStringLiteral("sessions.json.pending/inner")));
    store.agents().insertOrAssign("b", json::object());
    std::exception_ptr failure = failureOf(store.save());
    try {
        std::rethrow_exception(failure);
    } catch (const platform::FileSystemError& error) {
        EXPECT_EQ(error.errorNumber(), folderInTheWay);
    } catch (...) {
        ADD_FAILURE() << codeOf(failure);
    }
    // Byte for byte the earlier file: the new agent is in memory only.
    EXPECT_EQ(sessions(), before);

    ASSERT_TRUE(QDir(pendingPath()).removeRecursively());
    // Agent b stayed in memory through the failed save, so saving again without another insert
    // writes both.
    await(store.save());
    EXPECT_EQ(sessionsObject().at("agents").as_array().size(), 2u);
    closeQuietly(store);
}

TEST_F(SessionStoreTest, AStalePendingFileIsReplacedAndRenamedIntoPlace) {
    writeSessions(R"({"version":1})");
    // Far longer than the text the save writes, so any leftover '#' bytes would break the parse
    // below.
    writeBytes(pendingPath(), QByteArray(4096, '#'));
    SessionStore store(folder());
    await(store.load());
    await(store.save());
    EXPECT_FALSE(QFile::exists(pendingPath()));
    EXPECT_EQ(sessionsObject().at("version"), 1);
    closeQuietly(store);
}

// A kill between a write's start and its rename leaves the pending file; the next load, which
// holds the lock, removes it whether or not anything is saved afterwards. Only a file goes.
TEST_F(SessionStoreTest, TheLoadRemovesThePendingFileOfACutOffWrite) {
    writeSessions(R"({"version":1,"agents":[{"id":"a"}]})");
    writeBytes(pendingPath(), QByteArray(4096, '#'));
    {
        // Installed before the load, since the removal is logged during it; exactly one line must
        // name the pending file.
        testing_support::CapturedLog log;
        SessionStore store(folder());
        await(store.load());
        EXPECT_FALSE(QFileInfo::exists(pendingPath()));
        EXPECT_EQ(log.linesWith({pendingPath()}).size(), 1)
            << log.lines().join(u'\n').toStdString();
        EXPECT_TRUE(store.agents().contains("a"));
        closeQuietly(store);
    }
    // Nothing was saved in between, so removing the leftover did not touch the agents on disk.
    EXPECT_EQ(sessionsObject().at("agents").as_array().size(), 1u);

    // A folder in its place is no leftover of a write: it stays, and the load goes on.
    ASSERT_TRUE(QDir(folder()).mkpath(QStringLiteral("sessions.json.pending/inner")));
    SessionStore store(folder());
    await(store.load());
    EXPECT_TRUE(QFileInfo(pendingPath() + QStringLiteral("/inner")).isDir());
    EXPECT_TRUE(store.agents().contains("a"));
    closeQuietly(store);
}

TEST_F(SessionStoreTest, ARenameThatFailsLeavesThePreviousFile) {
    SessionStore store(folder());
    await(store.load());
    await(store.save());
    // A folder that is not empty cannot be replaced by a file.
    const QString blocked = QDir(folder()).filePath(QStringLiteral("blocked"));
    ASSERT_TRUE(QDir(blocked).mkpath(QStringLiteral("inner")));
    // Calls the writing step directly, with the folder as its target, so that the rename fails and
    // not the store's own save.
    EXPECT_THROW(tolvane::session::writeSessionFile(pendingPath(), blocked, "{}"),
                 platform::FileSystemError);
    EXPECT_TRUE(QFileInfo(blocked).isDir());
    // A write that fails at the rename leaves nothing behind under the pending name.
    EXPECT_FALSE(QFile::exists(pendingPath()));
    closeQuietly(store);
}
