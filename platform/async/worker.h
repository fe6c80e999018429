#pragma once

#include "platform/async/completion.h"

#include <QCoroTask>
#include <QPointer>
#include <QThreadPool>

#include <memory>

namespace platform {

// What `startOnWorker` gives for a result type: nothing for void, else the result in a shared
// box, so that the one who takes it takes it without a copy.
template <typename Result>
using WorkerBox = std::conditional_t<std::is_void_v<Result>, void, std::shared_ptr<Result>>;

// Starts `work` on a pool thread at once; its result or failure completes the future on the
// caller's loop. Nobody need await it: a future let go of is completed all the same. `work`
// must not touch objects of the loop thread.
template <typename Work>
auto startOnWorker(Work work) -> Future<WorkerBox<std::invoke_result_t<Work>>> {
    using Result = std::invoke_result_t<Work>;
    Completion<WorkerBox<Result>> done;
    QPointer<QObject> home = loopAnchor();
    QThreadPool::globalInstance()->start([work = std::move(work), done, home]() mutable {
        std::function<void()> deliver;
        try {
            if constexpr (std::is_void_v<Result>) {
                work();
                deliver = [done]() mutable { done.complete(); };
            } else {
                deliver = [done, value = std::make_shared<Result>(work())]() mutable {
                    done.complete(std::move(value));
                };
            }
        } catch (...) {
            deliver = [done, error = std::current_exception()]() mutable { done.fail(error); };
        }
        if (home)
            QMetaObject::invokeMethod(home, std::move(deliver), Qt::QueuedConnection);
    });
    return done.future();
}

// Runs `work` on a pool thread and resumes the caller on its own loop with the result or the
// failure. `work` must not touch objects of the loop thread.
template <typename Work> auto runOnWorker(Work work) -> QCoro::Task<std::invoke_result_t<Work>> {
    using Result = std::invoke_result_t<Work>;
    const auto done = startOnWorker(std::move(work));
    if constexpr (std::is_void_v<Result>) {
        co_await done;
    } else {
        std::shared_ptr<Result> value = co_await done;
        co_return std::move(*value);
    }
}

} // namespace platform
