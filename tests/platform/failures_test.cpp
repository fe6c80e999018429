/*
 * These tests drive coroutine clean-up steps that may throw and check that a failure is stored
 * instead of ending the run. failureOf turns a thrown exception into a value, Failures keeps the
 * first of them, and rethrow raises it once the steps are over. Outcome does the same for a task
 * with a result, holding either the value or the exception.
 */
#include "platform/async/completion.h"
#include "platform/async/failures.h"
#include "testing/test_main/await.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace platform;
using testing_support::await;

namespace {

// One step of a clean-up: fails with `failure` unless it is empty, after suspending once when
// `suspends` (a failure that arrives from the loop, not inside the first resume).
struct Step {
    std::string failure;
    bool suspends = false;
};

// The step is taken by value, so the coroutine frame owns its copy across the suspension; `ran` is
// only pointed to and must outlive the task.
QCoro::Task<> runStep(Step step, std::vector<std::string>* ran) {
    if (step.suspends) {
        Completion<void> later;
        later.complete();
        co_await later.future();
    }
    // Recorded before the throw, so a failing step still shows up in `ran`.
    ran->push_back(step.failure.empty() ? "ok" : step.failure);
    if (!step.failure.empty())
        throw std::runtime_error(step.failure);
}

// Runs every step, keeping failures; gives what the collector then throws ("" for nothing).
QCoro::Task<std::string> runAll(std::vector<Step> steps, std::vector<std::string>* ran) {
    Failures failures;
    for (const Step& step : steps) {
        // A step's exception comes back as a value here, so the loop goes on to the steps after
        // it.
        auto running = failureOf(runStep(step, ran));
        const bool failed = failures.keep(co_await std::move(running));
        // This throw lies outside the try below, so a misreport escapes runAll and is not returned
        // as if a step had failed with it.
        if (failed != !step.failure.empty())
            throw std::logic_error("keep() misreported a step");
    }
    try {
        failures.rethrow();
    } catch (const std::runtime_error& failure) {
        co_return std::string(failure.what());
    }
    co_return std::string();
}

QCoro::Task<int> valueOrThrow(int value) {
    if (value < 0)
        throw std::out_of_range("negative");
    co_return value;
}

} // namespace

TEST(Failures, EveryStepRunsAndTheFirstFailureIsRethrown) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string thrown;
    };
    const std::vector<Case> cases = {
        {"no steps", {}, ""},
        {"all succeed", {{""}, {"", true}, {""}}, ""},
        {"only failure in the middle", {{""}, {"b"}, {""}}, "b"},
        {"first of two failures wins", {{"a"}, {""}, {"c"}}, "a"},
        {"suspended failure counts", {{"", true}, {"b", true}, {"c"}}, "b"},
        {"last step fails", {{""}, {""}, {"c", true}}, "c"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> ran;
        EXPECT_EQ(await(runAll(c.steps, &ran)), c.thrown) << c.name;
        // With steps a, ok, c, a loop that stopped at the first failure would leave only "a" in
        // `ran`, while "a", "ok", "c" is expected.
        std::vector<std::string> expected;
        for (const Step& step : c.steps)
            expected.push_back(step.failure.empty() ? "ok" : step.failure);
        EXPECT_EQ(ran, expected) << c.name;
    }
}

TEST(Failures, KeepIgnoresSuccessAndRethrowIsQuietWhenEmpty) {
    Failures failures;
    EXPECT_FALSE(failures.keep(std::exception_ptr()));
    EXPECT_FALSE(failures.keep(Failure{}));
    EXPECT_TRUE(failures.empty());
    EXPECT_NO_THROW(failures.rethrow());
    const auto first = std::make_exception_ptr(std::out_of_range("first"));
    EXPECT_TRUE(failures.keep(first));
    EXPECT_TRUE(failures.keep(std::make_exception_ptr(std::runtime_error("second"))));
    // Equal exception pointers refer to the same exception object, so "second" did not replace
    // "first".
    EXPECT_EQ(failures.first(), first);
    EXPECT_THROW(failures.rethrow(), std::out_of_range);
}

TEST(Failures, FailureOfAFutureOrACallableCountsItsThrow) {
    Completion<void> failed;
    failed.fail(std::out_of_range("future"));
    Failure ofFuture = await(failureOf(failed.future()));
    EXPECT_THROW(std::rethrow_exception(ofFuture.error), std::out_of_range);
    Completion<void> done;
    done.complete();
    EXPECT_FALSE(await(failureOf(done.future())));
    // Not a coroutine: it throws before it hands over a task, and that still counts.
    auto synchronous = []() -> QCoro::Task<> { throw std::length_error("before the task"); };
    // The callable itself is passed; calling it here would throw before failureOf could catch
    // anything.
    Failure ofCallable = await(failureOf(synchronous));
    EXPECT_THROW(std::rethrow_exception(ofCallable.error), std::length_error);
}

TEST(Failures, OutcomeKeepsTheValueOrTheException) {
    Outcome<int> good = await(outcomeOf(valueOrThrow(7)));
    EXPECT_FALSE(good.failure);
    EXPECT_EQ(good.take(), 7);
    // -1 makes the task throw, so there is no value and take() raises the original exception type.
    Outcome<int> bad = await(outcomeOf(valueOrThrow(-1)));
    EXPECT_FALSE(bad.value);
    EXPECT_THROW(bad.take(), std::out_of_range);
}
