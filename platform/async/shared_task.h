#pragma once

#include "platform/async/completion.h"

#include <QCoroTask>

namespace platform {

// Starts observing `task` and returns a Future that any number of callers can await.
template <typename T> Future<T> share(QCoro::Task<T> task) {
    Completion<T> completion;
    [](QCoro::Task<T> running, Completion<T> outcome) -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(running);
                outcome.complete();
            } else {
                outcome.complete(co_await std::move(running));
            }
        } catch (...) {
            outcome.fail(std::current_exception());
        }
    }(std::move(task), completion);
    return completion.future();
}

// One operation that many callers may start at once: while it runs, every caller shares it; once
// it has finished, successfully or not, the next call begins a fresh one.
template <typename T = void> class SharedOperation {
public:
    // `start` is a callable returning QCoro::Task<T>; it is called only when nothing runs.
    template <typename Start> Future<T> run(Start start) {
        if (m_current)
            return *m_current;
        Completion<T> outcome;
        m_current = outcome.future();
        // Forget the run before its awaiters resume, so that any of them starting afresh gets a
        // new run.
        [](SharedOperation* self, std::shared_ptr<bool> alive, QCoro::Task<T> running,
           Completion<T> outcome) -> QCoro::Task<> {
            std::exception_ptr error;
            std::optional<detail::Stored<T>> value;
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await std::move(running);
                    value.emplace();
                } else {
                    value.emplace(co_await std::move(running));
                }
            } catch (...) {
                error = std::current_exception();
            }
            if (*alive && self->m_current && self->m_current->sameAs(outcome.future()))
                self->m_current.reset();
            if (error)
                outcome.fail(error);
            else if constexpr (std::is_void_v<T>)
                outcome.complete();
            else
                outcome.complete(std::move(*value));
        }(this, m_alive, start(), outcome);
        return outcome.future();
    }

    bool running() const { return m_current.has_value(); }
    std::optional<Future<T>> current() const { return m_current; }

    SharedOperation() = default;
    SharedOperation(const SharedOperation&) = delete;
    SharedOperation& operator=(const SharedOperation&) = delete;
    ~SharedOperation() { *m_alive = false; }

private:
    std::optional<Future<T>> m_current;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// An operation that runs at most once; every later call gets the first call's outcome.
template <typename T = void> class Memo {
public:
    template <typename Start> Future<T> run(Start start) {
        if (!m_future)
            m_future = share<T>(start());
        return *m_future;
    }

    bool started() const { return m_future.has_value(); }
    std::optional<Future<T>> future() const { return m_future; }

private:
    std::optional<Future<T>> m_future;
};

} // namespace platform
