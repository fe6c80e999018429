#pragma once

#include "platform/process.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QString>

#include <memory>
#include <utility>

namespace testing_support {

// The child program of the Windows suites (windows_child.cpp), built beside them.
inline QString windowsChildPath() {
    return QCoreApplication::applicationDirPath() + QStringLiteral("/pelvaro_windows_child.exe");
}

// A started child, shared so that a test's `await` can hand it over.
inline QCoro::Task<std::shared_ptr<platform::ChildProcess>>
startChild(platform::ProcessSpec spec, platform::ProcessHandlers handlers = {}) {
    auto starting = platform::ChildProcess::start(std::move(spec), std::move(handlers));
    auto child = co_await std::move(starting);
    co_return std::shared_ptr<platform::ChildProcess>(std::move(child));
}

} // namespace testing_support
