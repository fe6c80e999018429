#include "tolvane/extensions/uploads/upload_digest.h"

#include "platform/async/event_loop.h"
#include "platform/hashes.h"
#include "platform/random.h"
#include "testing/test_main/await.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::await;
using tolvane::extensions::uploads::UploadDigest;

constexpr std::int64_t frame = 262'144;

// The same bytes in pieces of these sizes, cycled until the bytes run out; each piece travels
// behind a prefix of `skipped` bytes, as the data of a frame follows its header.
std::unique_ptr<UploadDigest> digestInPieces(const std::string& bytes,
                                             const std::vector<std::int64_t>& pieces,
                                             std::size_t skipped = 0) {
    auto digest = std::make_unique<UploadDigest>();
    std::size_t offset = 0;
    for (std::size_t turn = 0; offset < bytes.size(); ++turn) {
        const auto size = std::size_t(pieces[turn % pieces.size()]);
        digest->add(std::string(skipped, '\x11') + bytes.substr(offset, size), skipped);
        offset += size;
    }
    return digest;
}

TEST(UploadDigestTest, GivesTheSha256OfTheBytesInTheirOrderWhateverTheirPieces) {
    const std::string bytes = platform::randomBytes(std::size_t(8 * frame + 12'345));
    const std::string expected = platform::sha256Hex(bytes);
    const std::vector<std::vector<std::int64_t>> cuts = {
        {frame},          // whole frames
        {1, 999, 77'777}, // pieces that straddle the hash's own 64-byte blocks
        {63, 65},         // each piece crosses a hash block's edge
        {9 * frame},      // one piece over all of them
    };
    for (const std::size_t skipped : {std::size_t(0), std::size_t(3), std::size_t(257)}) {
        for (const auto& pieces : cuts) {
            auto digest = digestInPieces(bytes, pieces, skipped);
            EXPECT_EQ(await(digest->finish()), expected)
                << "pieces of " << pieces.front() << " behind " << skipped << " bytes";
            EXPECT_EQ(digest->backlog(), 0);
        }
    }
    // A piece with nothing after its prefix adds nothing.
    auto digest = std::make_unique<UploadDigest>();
    digest->add("head", 4);
    digest->add("headxyz", 4);
    EXPECT_EQ(await(digest->finish()), platform::sha256Hex("xyz"));
}

TEST(UploadDigestTest, ABacklogDrainsAndNothingIsAddedAfterTheFinish) {
    auto digest = std::make_unique<UploadDigest>();
    for (int piece = 0; piece < 16; ++piece)
        digest->add(platform::randomBytes(std::size_t(frame)));
    await(digest->drainTo(frame));
    EXPECT_LE(digest->backlog(), frame);
    await(digest->drainTo(0));
    EXPECT_EQ(digest->backlog(), 0);
    await(digest->finish());
    EXPECT_THROW(digest->add("late"), std::logic_error);
}

// Counts the calls queued to the loop's anchor, where the worker's wake-ups arrive.
class QueuedCalls : public QObject {
public:
    QueuedCalls() { platform::loopAnchor()->installEventFilter(this); }
    ~QueuedCalls() override { platform::loopAnchor()->removeEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MetaCall)
            ++count;
        return false;
    }
};

// A frame hands its bytes over and goes on: the worker wakes the loop only when the loop waits
// for it, so a busy machine that is slow to schedule the loop does not slow every frame.
TEST(UploadDigestTest, TheWorkerWakesTheLoopOnlyWhileItWaits) {
    const std::string bytes = platform::randomBytes(std::size_t(64 * frame));
    auto digest = std::make_unique<UploadDigest>();
    QueuedCalls calls;
    for (std::size_t offset = 0; offset < bytes.size(); offset += std::size_t(frame)) {
        digest->add(bytes.substr(offset, std::size_t(frame)));
        // As the loop runs between two frames.
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(testing_support::spinUntil([&] { return digest->backlog() == 0; }));
    EXPECT_EQ(calls.count, 0) << "the worker woke the loop with nobody waiting";

    // Whoever catches up, the worker or the waiting loop, the digest holds every byte in order.
    digest->add(bytes);
    await(digest->drainTo(0));
    EXPECT_EQ(digest->backlog(), 0);
    EXPECT_EQ(await(digest->finish()), platform::sha256Hex(bytes + bytes));
}

// Holds every thread of the global pool until released, as a busy machine may hold a worker.
class BusyPool {
public:
    BusyPool() {
        QThreadPool* pool = QThreadPool::globalInstance();
        m_threads = pool->maxThreadCount();
        for (int i = 0; i < m_threads; ++i)
            pool->start([this] {
                ++m_started;
                m_release.wait();
            });
        while (m_started < m_threads)
            std::this_thread::yield();
    }
    ~BusyPool() {
        m_open.set_value();
        QThreadPool::globalInstance()->waitForDone();
    }

private:
    int m_threads = 0;
    std::atomic<int> m_started{0};
    std::promise<void> m_open;
    std::shared_future<void> m_release = m_open.get_future().share();
};

// The loop does not wait for a worker that does not run: it hashes the backlog itself, in order,
// and what it leaves goes on on a worker once one runs again.
TEST(UploadDigestTest, TheLoopCatchesUpItselfWhenNoWorkerRuns) {
    const std::string bytes = platform::randomBytes(std::size_t(16 * frame));
    auto digest = std::make_unique<UploadDigest>();
    {
        const BusyPool busy;
        for (std::size_t offset = 0; offset < bytes.size(); offset += std::size_t(frame))
            digest->add(bytes.substr(offset, std::size_t(frame)));
        EXPECT_EQ(digest->backlog(), 16 * frame) << "no worker ran";
        await(digest->drainTo(4 * frame), 20s);
        EXPECT_LE(digest->backlog(), 4 * frame);
        EXPECT_GT(digest->backlog(), 0) << "only as much as the bound asks";
    }
    ASSERT_TRUE(testing_support::spinUntil([&] { return digest->backlog() == 0; }))
        << "a worker hashes the rest";
    EXPECT_EQ(await(digest->finish()), platform::sha256Hex(bytes));

    // The same while the finish waits: it hashes all that is left.
    auto another = std::make_unique<UploadDigest>();
    {
        const BusyPool busy;
        another->add(bytes);
        EXPECT_EQ(await(another->finish(), 20s), platform::sha256Hex(bytes));
    }
}

} // namespace
