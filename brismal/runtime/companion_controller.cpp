/*
 * Keeps what the desktop screens show in step with the runtime it owns. A restore starts the
 * runtime and then loads the pairing code; a failed restore or a disconnect arms a timer that runs
 * the restore again. `m_busy` lets one restore or code change run at a time, and `m_generation`
 * marks results that a disconnect or shutdown has overtaken. Listeners are told through `notify`,
 * which goes quiet once the controller is closed.
 */
#include "brismal/runtime/companion_controller.h"

#include "brismal/runtime/desktop_texts.h"
#include "platform/async/detach.h"
#include "platform/async/failures.h"

#include <QLoggingCategory>

namespace brismal {

namespace {
Q_LOGGING_CATEGORY(controllerLog, "pelvaro.app.companion_controller")

// The user's text for a failure: the runtime's own message, else the given one.
std::string messageOf(const std::exception_ptr& failure, std::string_view otherwise) {
    // An exception_ptr cannot be asked for its type, so it is thrown again and sorted by the
    // handlers. It must not be null.
    try {
        std::rethrow_exception(failure);
    } catch (const DesktopRuntimeException& error) {
        return error.what();
    } catch (...) {
        return std::string(otherwise);
    }
}
} // namespace

std::shared_ptr<CompanionController>
CompanionController::create(CompanionControllerOptions options) {
    auto controller = std::make_shared<CompanionController>(PrivateTag{}, std::move(options));
    // The controller owns the runtime and the runtime keeps these callbacks, so a shared_ptr in
    // them would be a cycle that keeps both alive.
    std::weak_ptr<CompanionController> weak = controller;
    controller->m_runtime = DesktopRuntime::create({.onExit =
                                                        [weak] {
                                                            if (auto self = weak.lock())
                                                                self->onExit();
                                                        },
                                                    .onOnline =
                                                        [weak] {
                                                            if (auto self = weak.lock())
                                                                self->onOnline();
                                                        },
                                                    .onDevicesChanged =
                                                        [weak] {
                                                            if (auto self = weak.lock())
                                                                self->onDevicesChanged();
                                                        }},
                                                   controller->m_options.runtime);
    return controller;
}

CompanionController::CompanionController(PrivateTag, CompanionControllerOptions options)
    : m_options(std::move(options)) {}

CompanionController::~CompanionController() = default;

QCoro::Task<void> CompanionController::restore() {
    // `runRestore` runs up to its first wait as soon as it is called, so `m_busy` is set before
    // another caller can pass this check.
    if (m_closed || m_busy)
        co_return;
    auto running = runRestore();
    co_await std::move(running);
}

QCoro::Task<void> CompanionController::runRestore() {
    auto self = shared_from_this();
    // This restore stands in for the retry still waiting, if there is one.
    m_retry.reset();
    m_busy = true;
    // With 4 kept here, a disconnect during the waits below makes `m_generation` 5, and whatever
    // this restore loaded is then left unused.
    const std::uint64_t generation = m_generation;
    m_statusMessage.clear();
    notify();
    auto starting = platform::failureOf([this] { return m_runtime->start(); });
    platform::Failure failure = co_await std::move(starting);
    std::optional<std::string> code;
    if (!failure && !m_closed) {
        auto loading = platform::outcomeOf<std::string>(m_runtime->loadPairingCode());
        platform::Outcome<std::string> loaded = co_await std::move(loading);
        if (loaded.failure)
            failure.error = loaded.failure;
        else
            code = std::move(loaded.value);
    }
    if (!m_closed && generation == m_generation) {
        if (failure) {
            // The status line may be the generic text: the log keeps what failed, such as a
            // damaged sessions.json, for the person who must mend it.
            platform::logFailure(controllerLog, "starting the desktop service", failure.error);
            // Loading the code can fail while the connection is up, so the runtime is asked
            // instead of assuming offline.
            m_online = m_runtime->online();
            m_statusMessage = messageOf(failure.error, desktop_texts::startFailed);
            armRetry();
        } else if (code) {
            m_pairingCode = std::move(code);
            m_online = true;
            m_statusMessage = desktop_texts::scanToConnect;
        }
    }
    // Cleared before the listeners are called, so that one of them may start the next action at
    // once.
    m_busy = false;
    notify();
    // An online report that came while busy was dropped, and so was a retry that fired then:
    // the runtime's state now decides.
    if (!m_closed && !m_online && m_runtime->online()) {
        platform::detach(restore(), controllerLog, "a restore after a busy one");
        co_return;
    }
    // The link may have been renewed after this restore read it.
    followPairingLink();
}

QCoro::Task<void> CompanionController::refreshPairing() {
    if (m_closed || !m_online || m_busy)
        co_return;
    auto running = runCodeChange(CodeSource::renewed);
    co_await std::move(running);
}

QCoro::Task<void> CompanionController::runCodeChange(CodeSource source) {
    auto self = shared_from_this();
    m_busy = true;
    const std::uint64_t generation = m_generation;
    // The old code is taken off the screen first. If the load fails it stays empty, and
    // `followPairingLink` then does nothing, so a failure does not repeat itself in a loop.
    m_pairingCode.reset();
    notify();
    auto loading = platform::outcomeOf<std::string>(source == CodeSource::renewed
                                                        ? m_runtime->refreshPairingCode()
                                                        : m_runtime->loadPairingCode());
    platform::Outcome<std::string> loaded = co_await std::move(loading);
    if (!m_closed && generation == m_generation) {
        if (loaded.failure) {
            m_statusMessage = messageOf(loaded.failure, desktop_texts::pairingCodeFailed);
        } else {
            m_pairingCode = std::move(loaded.value);
            m_statusMessage = desktop_texts::scanToConnect;
        }
    }
    m_busy = false;
    notify();
    followPairingLink();
}

void CompanionController::onDevicesChanged() {
    notify();
    followPairingLink();
}

void CompanionController::followPairingLink() {
    // A change seen while busy is not lost: the restore or code change that is running asks again
    // at its end.
    if (m_closed || m_busy || !m_online || !m_pairingCode || !m_runtime->pairingLinkChanged())
        return;
    platform::detach(runCodeChange(CodeSource::current), controllerLog,
                     "a reload of the pairing code");
}

std::vector<tolvane::host::DesktopDevice> CompanionController::devices() const {
    return m_runtime->devices();
}

QCoro::Task<bool> CompanionController::revokeDevice(std::string deviceId) {
    if (m_closed)
        co_return false;
    auto self = shared_from_this();
    auto revoking = m_runtime->revokeDevice(std::move(deviceId));
    co_return co_await std::move(revoking);
}

platform::Future<void> CompanionController::shutdown() {
    return m_shutdown.run([self = shared_from_this()] { return self->runShutdown(); });
}

QCoro::Task<void> CompanionController::runShutdown() {
    auto self = shared_from_this();
    // Set before the runtime stops, so the reports its stopping causes are ignored and no retry is
    // armed.
    m_closed = true;
    ++m_generation;
    m_retry.reset();
    auto stopping = m_runtime->stop();
    co_await stopping;
}

void CompanionController::dispose() {
    // The running shutdown holds its own shared_ptr, so the owner may let go right after this
    // call.
    platform::detach(shutdown(), controllerLog, "the companion's shutdown");
    m_listeners.clear();
}

void CompanionController::onExit() {
    if (m_closed)
        return;
    // Makes a restore or code change under way drop its result, which belongs to the lost
    // connection.
    ++m_generation;
    m_online = false;
    m_statusMessage = desktop_texts::disconnectedRetrying;
    notify();
    armRetry();
}

void CompanionController::onOnline() {
    if (m_closed || m_busy)
        return;
    platform::detach(restore(), controllerLog, "a restore");
}

void CompanionController::armRetry() {
    if (m_closed)
        return;
    std::weak_ptr<CompanionController> weak = weak_from_this();
    // Replacing the timer leaves at most one retry waiting: a second disconnect 2 seconds after
    // the first starts the default 5 seconds anew.
    m_retry = std::make_unique<platform::OneShotTimer>(m_options.retryDelay, [weak] {
        if (auto self = weak.lock())
            platform::detach(self->restore(), controllerLog, "a retried restore");
    });
}

void CompanionController::notify() {
    if (m_closed)
        return;
    m_listeners.notify();
}

std::uint64_t CompanionController::addListener(Listener listener) {
    return m_listeners.add(std::move(listener));
}

void CompanionController::removeListener(std::uint64_t ticket) {
    m_listeners.remove(ticket);
}

} // namespace brismal
