#pragma once

#include <QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace platform {

// The failure of one awaited step, none when it succeeded. A struct, since a task cannot carry a
// bare exception_ptr: it keeps one of its own for the task's failure.
struct Failure {
    std::exception_ptr error;

    explicit operator bool() const noexcept { return static_cast<bool>(error); }
};

// The first failure of a sequence of steps that must all run: clean-up goes on after a step
// fails, and the caller rethrows the first failure at the end. A catch handler cannot co_await,
// so each step's failure is caught by `failureOf` and kept here.
class Failures {
public:
    // Keeps `failure` unless an earlier one is kept; a null pointer (a step that succeeded) is
    // ignored. Whether `failure` was a failure.
    bool keep(std::exception_ptr failure) noexcept {
        if (!failure)
            return false;
        if (!m_first)
            m_first = std::move(failure);
        return true;
    }
    bool keep(Failure failure) noexcept { return keep(std::move(failure.error)); }

    bool empty() const noexcept { return !m_first; }
    const std::exception_ptr& first() const noexcept { return m_first; }

    // Throws the first kept failure; returns when none was kept.
    void rethrow() const {
        if (m_first)
            std::rethrow_exception(m_first);
    }

private:
    std::exception_ptr m_first;
};

namespace detail {

// A step is awaited as it is, or, when it is a callable, started inside the caller's try so that
// a synchronous throw counts as its failure too.
template <typename Step> auto runStep(Step& step) {
    if constexpr (std::is_invocable_v<Step&>)
        return step();
    else
        return std::move(step);
}

} // namespace detail

// Awaits `step` (a task, a future, or a callable that starts one): the exception it ended with,
// or null when it succeeded (its value is dropped).
template <typename Step> QCoro::Task<Failure> failureOf(Step step) {
    Failure failure;
    try {
        auto running = detail::runStep(step);
        co_await std::move(running);
    } catch (...) {
        failure.error = std::current_exception();
    }
    co_return failure;
}

// A step's value, or the exception it ended with.
template <typename T> struct Outcome {
    std::optional<T> value;
    std::exception_ptr failure;

    // The value, or the failure thrown again.
    T take() {
        if (failure)
            std::rethrow_exception(failure);
        return std::move(*value);
    }
};

// Awaits `step` as `failureOf` does, keeping its value or its exception.
template <typename T, typename Step = QCoro::Task<T>> QCoro::Task<Outcome<T>> outcomeOf(Step step) {
    Outcome<T> outcome;
    try {
        auto running = detail::runStep(step);
        outcome.value.emplace(co_await std::move(running));
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    co_return outcome;
}

// The same for a task, whose value type is known.
template <typename T> QCoro::Task<Outcome<T>> outcomeOf(QCoro::Task<T> task) {
    return outcomeOf<T, QCoro::Task<T>>(std::move(task));
}

} // namespace platform
