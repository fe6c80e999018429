#pragma once

#include "platform/async/event_loop.h"

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace platform {

namespace detail {

struct Unit {};

template <typename T> using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

template <typename T> struct CompletionState {
    std::optional<Stored<T>> value;
    std::exception_ptr error;
    bool done = false;
    std::vector<std::function<void()>> whenDone;

    void settle() {
        done = true;
        // Waiters resume from the loop, never inside the completing call, so a completer never
        // runs foreign code while its own state is half updated.
        for (auto& action : std::exchange(whenDone, {}))
            post(std::move(action));
    }
};

} // namespace detail

template <typename T> class Future;

// A one-shot result that any number of awaiters share. Completing twice keeps the first outcome.
template <typename T = void> class Completion {
public:
    Completion()
        : m_state(std::make_shared<detail::CompletionState<T>>()) {}

    bool isDone() const { return m_state->done; }

    template <typename... Value> bool complete(Value&&... value) {
        if (m_state->done)
            return false;
        m_state->value.emplace(std::forward<Value>(value)...);
        m_state->settle();
        return true;
    }

    bool fail(std::exception_ptr error) {
        if (m_state->done)
            return false;
        m_state->error = std::move(error);
        m_state->settle();
        return true;
    }

    template <typename E> bool fail(E error) {
        return fail(std::make_exception_ptr(std::move(error)));
    }

    Future<T> future() const { return Future<T>(m_state); }

private:
    std::shared_ptr<detail::CompletionState<T>> m_state;
};

// The reading side of a Completion. Awaiting it gives the value (a copy) or rethrows the failure.
template <typename T = void> class Future {
public:
    bool isDone() const { return m_state->done; }
    bool failed() const { return m_state->done && m_state->error; }
    std::exception_ptr error() const { return m_state->error; }

    // Runs `action` from the loop once the outcome is known (at once if it already is).
    void whenDone(std::function<void()> action) const {
        if (m_state->done)
            post(std::move(action));
        else
            m_state->whenDone.push_back(std::move(action));
    }

    bool sameAs(const Future& other) const { return m_state == other.m_state; }

    auto operator co_await() const { return ResultAwaiter{{m_state}}; }

    // Awaits the outcome without rethrowing a failure.
    auto settled() const { return SettledAwaiter{{m_state}}; }

    T result() const {
        if (m_state->error)
            std::rethrow_exception(m_state->error);
        if constexpr (!std::is_void_v<T>)
            return *m_state->value;
    }

private:
    template <typename> friend class Completion;
    explicit Future(std::shared_ptr<detail::CompletionState<T>> state)
        : m_state(std::move(state)) {}

    struct AwaiterBase {
        std::shared_ptr<detail::CompletionState<T>> state;

        bool await_ready() const noexcept { return state->done; }
        void await_suspend(std::coroutine_handle<> waiter) {
            state->whenDone.push_back([waiter] { waiter.resume(); });
        }
    };
    struct ResultAwaiter : AwaiterBase {
        T await_resume() const {
            if (this->state->error)
                std::rethrow_exception(this->state->error);
            if constexpr (!std::is_void_v<T>)
                return *this->state->value;
        }
    };
    struct SettledAwaiter : AwaiterBase {
        void await_resume() const noexcept {}
    };

    std::shared_ptr<detail::CompletionState<T>> m_state;
};

template <typename T> Future<T> failedFuture(std::exception_ptr error) {
    Completion<T> completion;
    completion.fail(std::move(error));
    return completion.future();
}

inline Future<void> completedFuture() {
    Completion<void> completion;
    completion.complete();
    return completion.future();
}

} // namespace platform
