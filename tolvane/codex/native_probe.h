#pragma once

#include "platform/async/completion.h"
#include "platform/async/timing.h"
#include "tolvane/codex/codex_environment.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace tolvane::codex {

// Runs the native executable at `path` (checked with nativeExecutablePath first; nothing starts
// when the check fails) and gives its standard output, decoded as UTF-8 with malformed sequences
// replaced, when it exits with code 0. Gives none when the check fails, the start fails, the two
// output streams together pass `maxBytes`, a stream fails, `timeout` passes, the exit code is not
// 0 or `cancellation` completes (successfully or not). The environment is this process's with
// the given entries set over it. A process that ends with none is killed and awaited at most
// 500 ms. Fails only with a start failure that shows exhausted descriptors, or an unexpected
// failure.
QCoro::Task<std::optional<std::string>> runNativeProbe(
    QString path, QStringList arguments, std::optional<CodexEnvironment> environment = std::nullopt,
    std::optional<platform::Future<void>> cancellation = std::nullopt, std::size_t maxBytes = 65536,
    platform::Milliseconds timeout = std::chrono::seconds(2));

} // namespace tolvane::codex
