#pragma once

#include "platform/async/completion.h"
#include "platform/async/shared_task.h"

#include <QCoroTask>

#include <chrono>
#include <functional>

namespace testing_support {

using namespace std::chrono_literals;

// Runs the loop until `done` holds or `deadline` passes; gives whether it held.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = 10s);

// How long a test waits for a step that does come, however loaded the machine, and whose wait
// is no bound the test checks: it only ends a test that would hang.
inline constexpr std::chrono::minutes stepLimit{10};

// Runs the loop until `done` holds, for such a step.
inline bool waitFor(const std::function<bool()>& done) {
    return spinUntil(done, stepLimit);
}

// Runs the loop for `duration`.
void spinFor(std::chrono::milliseconds duration);

// Awaits `task` from a test body by running the loop; a missed deadline fails the test and throws.
template <typename T>
T await(QCoro::Task<T> task, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    auto future = platform::share<T>(std::move(task));
    if (!spinUntil([&] { return future.isDone(); }, deadline))
        throw std::runtime_error("task did not finish before its deadline");
    return future.result();
}

template <typename T>
T await(platform::Future<T> future, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    if (!spinUntil([&] { return future.isDone(); }, deadline))
        throw std::runtime_error("future did not finish before its deadline");
    return future.result();
}

// Awaits a step that does come (see `stepLimit`).
template <typename T> T awaitStep(QCoro::Task<T> task) {
    return await(std::move(task), stepLimit);
}
template <typename T> T awaitStep(platform::Future<T> future) {
    return await(std::move(future), stepLimit);
}

} // namespace testing_support
