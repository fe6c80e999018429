/*
 * Checks the coroutine tools of the platform namespace: shared results, streams, queues, ordered
 * runs, time-outs, worker calls and detached tasks. A test starts QCoro tasks, which run at once
 * up to their first wait, often wraps them with share so that they can be awaited more than once,
 * and then drives the event loop through await, spinUntil or spinFor. Many checks therefore depend
 * on what has happened before the loop turns and what only after it. Short and long sleeps are
 * chosen far apart so that the order of events is clear. LogCapture replaces the process-wide Qt
 * message handler while it lives.
 */
#include "platform/async/async_queue.h"
#include "platform/async/broadcast_stream.h"
#include "platform/async/completion.h"
#include "platform/async/detach.h"
#include "platform/async/serial_chain.h"
#include "platform/async/shared_by_key.h"
#include "platform/async/shared_task.h"
#include "platform/async/timing.h"
#include "platform/async/worker.h"
#include "testing/test_main/await.h"

#include <gtest/gtest.h>

#include <QLoggingCategory>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace platform;
using namespace std::chrono_literals;
using testing_support::await;
using testing_support::spinFor;
using testing_support::spinUntil;

namespace {

// The future is taken by value, so the coroutine holds its own handle while it waits. A failure of
// the future is thrown again here and becomes the failure of this task.
QCoro::Task<int> awaitPlusOne(Future<int> future) {
    co_return (co_await future) + 1;
}

// Always suspends before it throws, so a caller sees a running task first and the failure later.
QCoro::Task<int> failAfter(Milliseconds delay, std::string why) {
    co_await sleepFor(delay);
    throw std::runtime_error(why);
}

QCoro::Task<int> valueAfter(Milliseconds delay, int value) {
    co_await sleepFor(delay);
    co_return value;
}

Q_LOGGING_CATEGORY(detachTestLog, "pelvaro.test.detach")

QCoro::Task<int> valueAt(int value) {
    // Finishes without suspending: a QCoro task starts at once, so it is already done when the
    // call returns.
    co_return value;
}

QCoro::Task<int> failAt(std::string why) {
    throw std::runtime_error(why);
    // Never reached, but the co_return makes this function a coroutine. Without it the exception
    // would leave the call itself and not be stored in the task.
    co_return 0;
}

// Collects what is logged while it lives.
class LogCapture {
public:
    LogCapture() {
        // Qt takes a plain function pointer, so the handler cannot capture this object and finds
        // the list through a static. That allows one capture at a time. The pointer is set before
        // the handler is installed, so the handler never meets a null list.
        s_lines = &m_lines;
        m_previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext& context, const QString& message) {
                // The category may be null, and a string_view must not be built from null.
                // Messages of other categories are dropped, not passed on to the previous handler.
                if (context.category && std::string_view(context.category) == "pelvaro.test.detach")
                    s_lines->push_back(message.toStdString());
            });
    }
    ~LogCapture() {
        // The old handler goes back first, so no message can reach this one after the list pointer
        // is cleared.
        qInstallMessageHandler(m_previous);
        s_lines = nullptr;
    }
    const std::vector<std::string>& lines() const { return m_lines; }

private:
    static inline std::vector<std::string>* s_lines = nullptr;
    std::vector<std::string> m_lines;
    QtMessageHandler m_previous = nullptr;
};

} // namespace

TEST(Completion, EveryAwaiterSeesTheOneValueAndLaterOutcomesAreIgnored) {
    Completion<int> completion;
    auto first = share(awaitPlusOne(completion.future()));
    auto second = share(awaitPlusOne(completion.future()));
    EXPECT_FALSE(first.isDone());
    // The first outcome wins and returns true; the later value and the later failure return false
    // and change nothing, so each awaiter gets 41 + 1.
    EXPECT_TRUE(completion.complete(41));
    EXPECT_FALSE(completion.complete(7));
    EXPECT_FALSE(completion.fail(std::runtime_error("late")));
    // Awaiters resume from the loop, never inside complete().
    EXPECT_FALSE(first.isDone());
    EXPECT_EQ(await(first), 42);
    EXPECT_EQ(await(second), 42);
    // A future taken after completion still delivers the value.
    EXPECT_EQ(await(awaitPlusOne(completion.future())), 42);
}

TEST(Completion, FailureReachesEveryAwaiterAndSettledDoesNotRethrow) {
    Completion<int> completion;
    auto waiter = share(awaitPlusOne(completion.future()));
    completion.fail(std::runtime_error("boom"));
    EXPECT_THROW(await(waiter), std::runtime_error);
    // settled waits for the end without throwing the failure, so the coroutine goes on and can ask
    // failed about the outcome.
    auto settled = [](Future<int> f) -> QCoro::Task<bool> {
        co_await f.settled();
        co_return f.failed();
    };
    EXPECT_TRUE(await(settled(completion.future())));
}

TEST(SharedOperation, CallersShareOneRunAndAFinishedRunIsForgotten) {
    SharedOperation<int> operation;
    int starts = 0;
    auto start = [&] {
        ++starts;
        return valueAfter(20ms, starts);
    };
    auto a = operation.run(start);
    // The first run is still sleeping, so start is not called again and both callers get the value
    // 1.
    auto b = operation.run(start);
    EXPECT_TRUE(a.sameAs(b));
    EXPECT_EQ(await(a), 1);
    EXPECT_EQ(await(b), 1);
    // Awaiters may resume before the operation is forgotten, so the test waits for that before it
    // asks for a new run.
    spinUntil([&] { return !operation.running(); });
    EXPECT_EQ(await(operation.run(start)), 2);

    // This run has its own start function and does not raise the counter. A failed run is
    // forgotten like a successful one, so the next run is the third start and gives 3.
    auto failing = operation.run([] { return failAfter(5ms, "no"); });
    EXPECT_THROW(await(failing), std::runtime_error);
    spinUntil([&] { return !operation.running(); });
    EXPECT_EQ(await(operation.run(start)), 3);
}

TEST(Memo, RunsOnceAndKeepsTheOutcome) {
    Memo<int> memo;
    int starts = 0;
    auto start = [&] { return valueAfter(1ms, ++starts); };
    EXPECT_EQ(await(memo.run(start)), 1);
    // Unlike SharedOperation, a finished run is kept: the second call gets the stored 1 and start
    // is not called again.
    EXPECT_EQ(await(memo.run(start)), 1);
    EXPECT_EQ(starts, 1);
}

TEST(BroadcastStream, DeliversLaterInOrderOnlyToAttachedListeners) {
    BroadcastStream<int> stream;
    std::vector<int> early, late;
    bool earlyClosed = false;
    stream.emit(0); // nobody listens: lost
    auto first = stream.listen([&](int v) { early.push_back(v); }, [&] { earlyClosed = true; });
    stream.emit(1);
    stream.emit(2);
    EXPECT_TRUE(early.empty()) << "delivery happens through the loop";
    // The listeners of an item are fixed when it is emitted, not when it is delivered. 1 and 2 are
    // still pending here, yet this listener gets only 3.
    auto second = stream.listen([&](int v) { late.push_back(v); });
    stream.emit(3);
    spinUntil([&] { return early.size() == 3 && late.size() == 1; });
    EXPECT_EQ(early, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(late, (std::vector<int>{3}));

    second.cancel();
    stream.emit(4);
    // Cancelling twice is harmless.
    second.cancel();
    // Closing does not discard what is pending: 4 arrives before the close callback, so it is
    // already in the list when earlyClosed turns true. The 5 emitted after the close is lost.
    stream.close();
    stream.emit(5);
    spinUntil([&] { return earlyClosed; });
    EXPECT_EQ(early, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(late, (std::vector<int>{3}));
}

TEST(BroadcastStream, CancellingBeforeDeliveryDropsPendingItems) {
    BroadcastStream<int> stream;
    std::vector<int> seen;
    auto subscription = stream.listen([&](int v) { seen.push_back(v); });
    stream.emit(1);
    subscription.cancel();
    // Gives the loop time to deliver, so that a pending item that was not dropped would show up.
    testing_support::spinFor(10ms);
    EXPECT_TRUE(seen.empty());
}

TEST(BroadcastStream, EveryListenerOfOneEmissionGetsTheSameObjectUntilTheLastRan) {
    BroadcastStream<std::string> stream;
    // Weak pointers watch the items without keeping them alive, and the raw addresses are only
    // compared, never followed.
    std::vector<std::weak_ptr<const std::string>> owned;
    std::vector<const std::string*> ownedAt, plain;
    auto first = stream.listenShared([&](const std::shared_ptr<const std::string>& item) {
        owned.push_back(item);
        ownedAt.push_back(item.get());
    });
    auto second = stream.listen([&](const std::string& item) { plain.push_back(&item); });
    stream.emit("one");
    stream.emit("one");
    ASSERT_TRUE(spinUntil([&] { return plain.size() == 2; }));
    ASSERT_EQ(owned.size(), 2u);
    // Equal addresses show that both kinds of listener were given the one object and no copy.
    EXPECT_EQ(ownedAt, plain);
    EXPECT_TRUE(owned[0].expired() && owned[1].expired()) << "nothing keeps a delivered item";
    EXPECT_EQ(owned[0].lock(), nullptr);
    // Each emission is its own object; both were alive together, so their addresses differ.
    EXPECT_NE(plain[0], plain[1]);
}

TEST(SerialChain, RunsInOrderAndAFailureFailsOnlyItsCaller) {
    SerialChain chain;
    std::vector<std::string> log;
    auto step = [&](std::string name, Milliseconds delay, bool fail) {
        // The coroutine reads name and fail after its sleep, and these live in the closure, not in
        // the coroutine frame. Whoever runs the step must keep the closure until the task has
        // ended.
        return [&log, name, delay, fail]() -> QCoro::Task<std::string> {
            log.push_back(name + "+");
            co_await sleepFor(delay);
            log.push_back(name + "-");
            if (fail)
                throw std::runtime_error(name);
            co_return name;
        };
    };
    auto a = share(chain.run(step("a", 20ms, false)));
    auto b = share(chain.run(step("b", 1ms, true)));
    auto c = share(chain.run(step("c", 1ms, false)));
    EXPECT_EQ(await(a), "a");
    EXPECT_THROW(await(b), std::runtime_error);
    EXPECT_EQ(await(c), "c");
    // Steps b and c sleep far less than a, so any overlap would put their entries before "a-".
    EXPECT_EQ(log, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
    // Must end without throwing, although b failed in this chain.
    await(chain.idle());
}

TEST(KeyedLanes, SerialisesPerKeyRunsKeysSideBySideAndDropsIdleLanes) {
    KeyedLanes<std::string> lanes;
    std::vector<std::string> log;
    auto step = [&](std::string name, Milliseconds delay) {
        return [&log, name, delay]() -> QCoro::Task<int> {
            log.push_back(name + "+");
            co_await sleepFor(delay);
            log.push_back(name + "-");
            co_return 0;
        };
    };
    auto a1 = share(lanes.run("a", step("a1", 30ms)));
    auto a2 = share(lanes.run("a", step("a2", 1ms)));
    auto b1 = share(lanes.run("b", step("b1", 1ms)));
    // Three runs but two keys: a2 waits in the lane of a1.
    EXPECT_EQ(lanes.activeLanes(), 2u);
    await(a1);
    await(a2);
    await(b1);
    auto position = [&](const std::string& entry) {
        // An entry that is not in the log gets the position log.size().
        return std::find(log.begin(), log.end(), entry) - log.begin();
    };
    EXPECT_LT(position("b1-"), position("a1-")) << "another key does not wait";
    EXPECT_LT(position("a1-"), position("a2+"));
    spinUntil([&] { return lanes.activeLanes() == 0; });
    EXPECT_EQ(lanes.activeLanes(), 0u);
}

TEST(Timing, TimeoutFailsWithTheGivenErrorAndPassesAnEarlierOutcome) {
    // The time-out raises a logic_error and the operation's own failure is a runtime_error, so the
    // checks can tell which of the two came through.
    auto slow = withTimeout(valueAfter(100ms, 1), 10ms, [] { return std::logic_error("late"); });
    EXPECT_THROW(await(std::move(slow)), std::logic_error);
    // The operation itself runs on after the time-out; let it end before the test does.
    testing_support::spinFor(150ms);
    EXPECT_EQ(await(withTimeout(valueAfter(1ms, 5), 1s, [] { return std::logic_error("late"); })),
              5);
    auto failing = withTimeout(failAfter(1ms, "own"), 1s, [] { return std::logic_error("late"); });
    EXPECT_THROW(await(std::move(failing)), std::runtime_error);
}

TEST(Timing, InterruptibleSleepEndsEarly) {
    Completion<void> interrupt;
    auto sleeper = share(sleepFor(10s, interrupt.future()));
    testing_support::spinFor(5ms);
    interrupt.complete();
    // An interrupted sleep gives false and a full one gives true. The limit of 1s is far below the
    // 10s of the sleep, so waiting it out would fail the test.
    EXPECT_FALSE(await(sleeper, 1s));
    // The completion is destroyed without an outcome. That does not count as an interruption, so
    // the sleep runs its full time.
    EXPECT_TRUE(await(sleepFor(1ms, Completion<void>().future())));
}

TEST(Worker, RunsOffTheLoopAndResumesOnIt) {
    auto loopThread = std::this_thread::get_id();
    auto task = [](std::thread::id loop) -> QCoro::Task<bool> {
        // The first id is taken on the worker and the second after the co_await, so the comparison
        // shows both the move away from the loop and the return to it.
        auto workerThread = co_await runOnWorker([] { return std::this_thread::get_id(); });
        co_return workerThread != loop&& std::this_thread::get_id() == loop;
    };
    EXPECT_TRUE(await(task(loopThread)));
    EXPECT_THROW(await(runOnWorker([]() -> int { throw std::runtime_error("worker"); })),
                 std::runtime_error);
}

TEST(AsyncQueue, PopsInOrderWaitsForItemsAndEndsWhenClosed) {
    AsyncQueue<int> queue;
    queue.push(1);
    auto reader = [](AsyncQueue<int>& q) -> QCoro::Task<std::vector<int>> {
        std::vector<int> items;
        // pop gives an empty optional once the queue is closed and drained. The loop tests for
        // presence, so an item 0 would not end it.
        while (auto item = co_await q.pop())
            items.push_back(*item);
        co_return items;
    };
    auto items = share(reader(queue));
    queue.push(2);
    // Lets the reader use up 1 and 2 and wait again, so that 3 reaches a waiting reader. Closing
    // right after that push must not lose 3, while 4 comes too late.
    testing_support::spinFor(5ms);
    queue.push(3);
    queue.close();
    queue.push(4);
    EXPECT_EQ(await(items), (std::vector<int>{1, 2, 3}));
}

TEST(Detach, LogsWhatEscapesATaskAndLeavesNothingOfAFinishedOne) {
    struct Case {
        const char* what;
        std::function<QCoro::Task<int>(std::shared_ptr<int>)> task;
        std::vector<std::string> logged;
    };
    const std::vector<Case> cases = {
        {"a value",
         [](std::shared_ptr<int> held) -> QCoro::Task<int> {
             co_await sleepFor(1ms);
             co_return *held;
         },
         {}},
        {"a failure after a wait",
         [](std::shared_ptr<int>) -> QCoro::Task<int> {
             co_await sleepFor(1ms);
             throw std::runtime_error("socket gone");
         },
         {"opening failed: socket gone"}},
        {"a failure at once",
         [](std::shared_ptr<int>) -> QCoro::Task<int> {
             throw std::runtime_error("refused");
             // Never reached; it makes the lambda a coroutine, so that the exception is stored in
             // the task and detach can log it.
             co_return 0;
         },
         {"opening failed: refused"}},
        {"something that is no exception",
         [](std::shared_ptr<int>) -> QCoro::Task<int> {
             co_await sleepFor(1ms);
             // There is no message to read from an int, so the line is logged without a reason.
             throw 42;
         },
         {"opening failed"}},
    };
    for (const auto& each : cases) {
        LogCapture capture;
        auto held = std::make_shared<int>(7);
        std::weak_ptr<int> watched = held;
        // The only strong pointer moves into the task's frame. The weak pointer therefore expires
        // only once the finished coroutine has been destroyed, whether it ended by value or by
        // exception.
        detach(each.task(std::move(held)), detachTestLog, "opening");
        EXPECT_TRUE(spinUntil([&] { return watched.expired(); }, 2s)) << each.what;
        // Leaves time for a late or repeated message, which the comparison of the whole list would
        // then show.
        spinFor(5ms);
        EXPECT_EQ(capture.lines(), each.logged) << each.what;
    }
}

TEST(Detach, LogsAFailedSharedOperationOnceItIsKnown) {
    LogCapture capture;
    Completion<void> saving;
    detach(saving.future(), detachTestLog, "saving");
    Completion<void> saved;
    detach(saved.future(), detachTestLog, "saved");
    spinFor(5ms);
    EXPECT_TRUE(capture.lines().empty());
    saving.fail(std::runtime_error("disk full"));
    saved.complete();
    EXPECT_TRUE(spinUntil([&] { return !capture.lines().empty(); }, 2s));
    spinFor(5ms);
    // Only the failure is logged; the operation that completed leaves no line.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"saving failed: disk full"});
}

TEST(SharedByKey, ARunningOperationIsSharedAndForgottenBeforeItsAwaitersResume) {
    struct Case {
        const char* what;
        std::function<QCoro::Task<int>(int)> start;
        // True for the cases that suspend. A run that is finished when run returns is not stored,
        // so the second caller starts its own, starts becomes 2 and its value is 2.
        bool kept; // whether a second caller shares the first run
        bool fails;
    };
    const std::vector<Case> cases = {
        {"a value after a wait", [](int n) { return valueAfter(5ms, n); }, true, false},
        {"a failure after a wait", [](int) { return failAfter(5ms, "lost"); }, true, true},
        {"a value at once", [](int n) { return valueAt(n); }, false, false},
        {"a failure at once", [](int) { return failAt("refused"); }, false, true},
    };
    for (const auto& each : cases) {
        SharedByKey<std::string, int> inFlight;
        int starts = 0;
        auto start = [&] { return each.start(++starts); };
        auto first = inFlight.run("k", start);
        auto second = inFlight.run("k", start);
        EXPECT_EQ(first.sameAs(second), each.kept) << each.what;
        EXPECT_EQ(starts, each.kept ? 1 : 2) << each.what;
        EXPECT_EQ(inFlight.contains("k"), each.kept) << each.what;

        bool keptOnResume = true;
        auto observe = [](Future<int> run, SharedByKey<std::string, int>& map,
                          bool& kept) -> QCoro::Task<int> {
            // Waits without throwing, so the failing cases also reach the check. At this point the
            // key must already be gone, so that an awaiter asking for the key again gets a new run
            // and not the finished one.
            co_await run.settled();
            kept = map.contains("k");
            co_return run.failed() ? -1 : run.result();
        };
        // keptOnResume starts as true, so it can only turn false if observe really looked.
        const int outcome = await(observe(first, inFlight, keptOnResume));
        EXPECT_FALSE(keptOnResume) << each.what;
        EXPECT_EQ(outcome, each.fails ? -1 : 1) << each.what;
        if (each.fails)
            EXPECT_THROW(await(second), std::runtime_error) << each.what;
        else
            EXPECT_EQ(await(second), each.kept ? 1 : 2) << each.what;

        const int before = starts;
        auto again = inFlight.run("k", start);
        EXPECT_EQ(starts, before + 1) << each.what;
        EXPECT_FALSE(again.sameAs(first)) << each.what;
        // Lets the new run end within its own case before the map is destroyed.
        spinUntil([&] { return again.isDone(); });
    }
}

TEST(SharedByKey, KeysRunApartNotesStayWithTheirRunAndAClearedRunSparesItsSuccessor) {
    SharedByKey<std::string, int, std::string> inFlight;
    auto a = inFlight.run(
        "a", [] { return valueAfter(10ms, 1); }, "from a");
    auto b = inFlight.run(
        "b", [] { return valueAfter(10ms, 2); }, "from b");
    EXPECT_FALSE(a.sameAs(b));
    ASSERT_NE(inFlight.find("a"), nullptr);
    EXPECT_EQ(inFlight.find("a")->note, "from a");
    EXPECT_EQ(inFlight.find("b")->note, "from b");
    EXPECT_EQ(inFlight.size(), 2u);
    // A later caller's note does not replace the running one's.
    inFlight.run(
        "a", [] { return valueAfter(1ms, 9); }, "other");
    EXPECT_EQ(inFlight.find("a")->note, "from a");

    // Forgets the runs but does not stop them: a and b still deliver 1 and 2 below.
    inFlight.clear();
    EXPECT_TRUE(inFlight.empty());
    // Sleeps 500ms so that it is still running when the old run for "a" ends after 10ms. The end
    // of the old run must not remove the entry, which now belongs to another run under the same
    // key.
    auto successor = inFlight.run(
        "a", [] { return valueAfter(500ms, 3); }, "successor");
    EXPECT_EQ(await(a), 1);
    EXPECT_EQ(await(b), 2);
    spinFor(5ms);
    ASSERT_NE(inFlight.find("a"), nullptr);
    EXPECT_TRUE(inFlight.find("a")->operation.sameAs(successor));
    EXPECT_EQ(await(successor), 3);
    EXPECT_TRUE(spinUntil([&] { return inFlight.any() == nullptr; }, 2s));
}

TEST(SharedByKey, OutlivedByItsRunsAndMovedWhileTheyRun) {
    // The map is destroyed when the lambda returns, while its run still sleeps. The end of the run
    // must not touch the map, and the future still delivers 4.
    Future<int> running = [] {
        SharedByKey<std::string, int> gone;
        return gone.run("k", [] { return valueAfter(5ms, 4); });
    }();
    EXPECT_EQ(await(running), 4);

    SharedByKey<std::string, int> source;
    auto moving = source.run("k", [] { return valueAfter(5ms, 5); });
    SharedByKey<std::string, int> target = std::move(source);
    EXPECT_TRUE(target.contains("k"));
    EXPECT_FALSE(source.contains("k"));
    EXPECT_EQ(await(moving), 5);
    // The run was started through source, but its end must clear the entry where it now is, in
    // target.
    EXPECT_TRUE(spinUntil([&] { return target.empty(); }, 2s));
}
