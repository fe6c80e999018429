#pragma once

#include "platform/async/completion.h"

#include <QCoroTask>
#include <QPointer>
#include <QThreadPool>

namespace platform {

// Runs `work` on a pool thread and resumes the caller on its own loop with the result or the
// failure. `work` must not touch objects of the loop thread.
template <typename Work> auto runOnWorker(Work work) -> QCoro::Task<std::invoke_result_t<Work>> {
    using Result = std::invoke_result_t<Work>;
    // The result travels in a shared box so the one awaiter can take it without a copy.
    using Box = std::conditional_t<std::is_void_v<Result>, void, std::shared_ptr<Result>>;
    Completion<Box> done;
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
    if constexpr (std::is_void_v<Result>) {
        co_await done.future();
    } else {
        std::shared_ptr<Result> value = co_await done.future();
        co_return std::move(*value);
    }
}

} // namespace platform
