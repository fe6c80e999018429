/*
 * Runs a native program once and returns its standard output as text, or none when it can't be
 * started, exits with a nonzero code, prints too much, times out or is cancelled. Process
 * callbacks, the timer and the cancellation all report to one shared state, whose first outcome
 * stands. The coroutine waits for that outcome, then kills the child if there is no result, and
 * lets go of it. Running out of descriptors is thrown to the caller instead.
 */
#include "tolvane/codex/native_probe.h"

#include "platform/process.h"
#include "tolvane/codex/native_executable.h"

#include <QProcessEnvironment>

#include <memory>

namespace tolvane::codex {

using namespace std::chrono_literals;

namespace {

constexpr platform::Milliseconds kExitWaitAfterKill = 500ms;

// The probe's outcome, set once by whichever event comes first.
struct ProbeState {
    // The outer optional is empty while nothing is decided; the inner one is empty when the probe
    // has failed.
    std::optional<std::optional<std::string>> result;
    platform::Completion<void> settled;
    QByteArray output;
    std::size_t counted = 0;
    std::size_t limit = 0;
    bool outputEnded = false;
    std::optional<int> exitCode;

    void settle(std::optional<std::string> outcome) {
        if (result)
            return;
        // Stored before completing, because the waiting coroutine reads `result` as soon as it
        // resumes.
        result = std::move(outcome);
        settled.complete();
    }

    // Both output streams draw on the same limit, though only standard output is kept. With a
    // limit of 1000, a total of 1000 bytes passes and byte 1001 fails the probe.
    void count(qsizetype bytes) {
        counted += static_cast<std::size_t>(bytes);
        if (counted > limit)
            settle(std::nullopt);
    }

    // The exit and the end of output may come in either order, so both events call this and the
    // later one settles; settling on exit alone could cut the text short.
    void finishIfDone() {
        if (!outputEnded || !exitCode)
            return;
        if (*exitCode != 0)
            settle(std::nullopt);
        else
            settle(QString::fromUtf8(output).toStdString());
    }
};

} // namespace

QCoro::Task<std::optional<std::string>>
runNativeProbe(QString path, QStringList arguments, std::optional<CodexEnvironment> environment,
               std::optional<platform::Future<void>> cancellation, std::size_t maxBytes,
               platform::Milliseconds timeout) {
    auto state = std::make_shared<ProbeState>();
    state->limit = maxBytes;
    if (cancellation) {
        // Held weakly: the cancellation may be a long-lived close signal.
        std::weak_ptr<ProbeState> weak = state;
        cancellation->whenDone([weak] {
            if (auto live = weak.lock())
                live->settle(std::nullopt);
        });
    }

    const std::optional<QString> executable = nativeExecutablePath(path);
    // Cancellation is checked again here, so a probe cancelled before or during the path check
    // starts no process.
    if (!executable || state->result || (cancellation && cancellation->isDone()))
        co_return std::nullopt;

    platform::ProcessSpec spec;
    spec.program = *executable;
    spec.arguments = arguments;
    // The caller's variables are laid over the inherited environment: a name present in both takes
    // the caller's value, and the others stay.
    spec.environment = QProcessEnvironment::systemEnvironment();
    if (environment) {
        for (const auto& [name, value] : *environment)
            spec.environment.insert(name, value);
    }

    platform::ProcessHandlers handlers;
    handlers.onOutput = [state](const QByteArray& bytes) {
        state->count(bytes.size());
        if (!state->result)
            state->output += bytes;
    };
    handlers.onErrorOutput = [state](const QByteArray& bytes) { state->count(bytes.size()); };
    handlers.onOutputEnd = [state] {
        state->outputEnded = true;
        state->finishIfDone();
    };
    handlers.onFailure = [state](const QString&) { state->settle(std::nullopt); };
    handlers.onExit = [state](int code) {
        state->exitCode = code;
        state->finishIfDone();
    };

    std::unique_ptr<platform::ChildProcess> child;
    try {
        child = co_await platform::ChildProcess::start(spec, std::move(handlers));
    } catch (const platform::ProcessStartError& failure) {
        // Out of descriptors, every later start would fail too: the caller must stop.
        if (platform::isDescriptorExhaustion(failure.errorNumber()))
            throw;
        co_return std::nullopt;
    }

    // The timeout runs from here, after the start has succeeded, so the time spent starting is not
    // counted.
    platform::OneShotTimer timer(timeout, [state] { state->settle(std::nullopt); });
    const bool inputClosed = co_await child->closeInput(0ms);
    if (!inputClosed)
        state->settle(std::nullopt);

    co_await state->settled.future();
    std::optional<std::string> result = *state->result;
    if (!result) {
        child->kill();
        co_await child->waitForExit(kExitWaitAfterKill);
    }
    timer.cancel();
    child->detach();
    co_return result;
}

} // namespace tolvane::codex
