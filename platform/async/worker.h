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
    Completion<Result> done;
    QPointer<QObject> home = loopAnchor();
    QThreadPool::globalInstance()->start([work = std::move(work), done, home]() mutable {
        std::function<void()> deliver;
        try {
            if constexpr (std::is_void_v<Result>) {
                work();
                deliver = [done]() mutable { done.complete(); };
            } else {
                deliver = [done, value = work()]() mutable { done.complete(std::move(value)); };
            }
        } catch (...) {
            deliver = [done, error = std::current_exception()]() mutable { done.fail(error); };
        }
        if (home)
            QMetaObject::invokeMethod(home, std::move(deliver), Qt::QueuedConnection);
    });
    co_return co_await done.future();
}

} // namespace platform
