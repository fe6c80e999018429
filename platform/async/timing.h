#pragma once

#include "platform/async/completion.h"
#include "platform/async/shared_task.h"

#include <QCoroTask>
#include <QTimer>

#include <chrono>

namespace platform {

using Milliseconds = std::chrono::milliseconds;

// Calls `action` once after `delay` unless cancelled first; cancelling after it fired is harmless.
class OneShotTimer {
public:
    OneShotTimer(Milliseconds delay, std::function<void()> action);
    ~OneShotTimer();
    OneShotTimer(const OneShotTimer&) = delete;
    OneShotTimer& operator=(const OneShotTimer&) = delete;

    void cancel();

private:
    QTimer* m_timer;
};

// Completes after `delay`.
QCoro::Task<> sleepFor(Milliseconds delay);

// Completes after `delay`, or earlier when `interrupt` completes. Gives false when interrupted.
QCoro::Task<bool> sleepFor(Milliseconds delay, Future<void> interrupt);

// The outcome of `operation`, or the failure `onTimeout()` when it has none within `limit`. The
// operation itself keeps running after a time-out; its late outcome is dropped.
template <typename T, typename OnTimeout>
QCoro::Task<T> withTimeout(QCoro::Task<T> operation, Milliseconds limit, OnTimeout onTimeout) {
    auto running = share<T>(std::move(operation));
    if (!running.isDone()) {
        Completion<void> expired;
        OneShotTimer timer(limit, [expired]() mutable { expired.complete(); });
        Completion<void> first;
        running.whenDone([first]() mutable { first.complete(); });
        expired.future().whenDone([first]() mutable { first.complete(); });
        co_await first.future();
        if (!running.isDone())
            throw onTimeout();
    }
    co_return co_await running;
}

// Monotonic elapsed time, in milliseconds.
class Stopwatch {
public:
    Stopwatch()
        : m_start(std::chrono::steady_clock::now()) {}
    Milliseconds elapsed() const {
        return std::chrono::duration_cast<Milliseconds>(std::chrono::steady_clock::now() - m_start);
    }

private:
    std::chrono::steady_clock::time_point m_start;
};

} // namespace platform
