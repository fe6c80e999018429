#pragma once

#include "platform/async/completion.h"

#include <QCoroTask>
#include <QLoggingCategory>

#include <exception>
#include <utility>

namespace platform {

// A logging category as Q_LOGGING_CATEGORY declares it.
using LogCategory = const QLoggingCategory& (*)();

// Logs `error` under `log` as "<what> failed: ...", for a failure nobody else will see.
inline void logFailure(LogCategory log, const char* what, std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& escaped) {
        qCWarning(log) << what << "failed:" << escaped.what();
    } catch (...) {
        qCWarning(log) << what << "failed";
    }
}

// Lets `task` run to its end on its own. Nobody awaits it, so a failure that escapes it would be
// lost: it is logged under `log` as "<what> failed: ...". `what` must outlive the task (a literal).
template <typename T> void detach(QCoro::Task<T> task, LogCategory log, const char* what) {
    // A dropped QCoro task runs on and frees itself when it ends; this one cannot throw.
    [](QCoro::Task<T> running, LogCategory log, const char* what) -> QCoro::Task<> {
        try {
            co_await std::move(running);
        } catch (...) {
            logFailure(log, what, std::current_exception());
        }
    }(std::move(task), log, what);
}

// The same for an operation already shared: its failure is logged once it is known.
template <typename T> void detach(Future<T> operation, LogCategory log, const char* what) {
    operation.whenDone([operation, log, what] {
        if (operation.failed())
            logFailure(log, what, operation.error());
    });
}

} // namespace platform
