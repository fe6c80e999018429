#pragma once

#include "brismal/runtime/desktop_runtime.h"
#include "brismal/runtime/listener_set.h"
#include "platform/async/completion.h"
#include "platform/async/shared_task.h"
#include "platform/async/timing.h"

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brismal {

struct CompanionControllerOptions {
    // Between a failed restore or a disconnect report and the next restore.
    std::chrono::milliseconds retryDelay{std::chrono::seconds(5)};
    DesktopRuntimeOptions runtime;
};

// The one object the desktop screens observe: owns the runtime, starts it and retries a failed
// start, follows the relay host offline and online again, holds the pairing code shown, and
// passes device listing, revocation and pairing refresh through. No failure leaves it: each
// becomes the status message. Lives on the loop in the shared_ptr `create` gives; await
// `shutdown` (or `dispose`) before the loop ends.
class CompanionController : public std::enable_shared_from_this<CompanionController> {
public:
    using Listener = std::function<void()>;

    static std::shared_ptr<CompanionController> create(CompanionControllerOptions options = {});
    ~CompanionController();
    CompanionController(const CompanionController&) = delete;
    CompanionController& operator=(const CompanionController&) = delete;

    bool busy() const { return m_busy; }
    bool online() const { return m_online; }
    const std::string& statusMessage() const { return m_statusMessage; }
    // A secret: show it, never log it.
    const std::optional<std::string>& pairingCode() const { return m_pairingCode; }
    std::uint64_t generation() const { return m_generation; }
    bool closed() const { return m_closed; }

    // Starts (or reconnects) the runtime and loads the pairing code; does nothing while closed
    // or busy. A failure becomes the status message and a retry after `retryDelay`.
    QCoro::Task<void> restore();
    // Replaces the pairing link and shows the new code; only while online and not busy.
    // Whatever else renews the link (a revocation), the code shown follows it.
    QCoro::Task<void> refreshPairing();
    std::vector<tolvane::host::DesktopDevice> devices() const;
    // False at once once shut down.
    QCoro::Task<bool> revokeDevice(std::string deviceId);
    // Once: closes the controller and stops the runtime; the same future for every call.
    platform::Future<void> shutdown();
    // Starts the shutdown without waiting and drops every listener.
    void dispose();

    // Called after every change of the observable state, until shutdown.
    std::uint64_t addListener(Listener listener);
    void removeListener(std::uint64_t ticket);

    DesktopRuntime& runtime() { return *m_runtime; }

    struct PrivateTag {};
    CompanionController(PrivateTag, CompanionControllerOptions options);

private:
    QCoro::Task<void> runRestore();
    // Shows the code of a renewed pairing link, or of the one the registry holds now.
    enum class CodeSource { renewed, current };
    QCoro::Task<void> runCodeChange(CodeSource source);
    QCoro::Task<void> runShutdown();
    void onExit();
    void onOnline();
    void onDevicesChanged();
    // Loads the code of the renewed link when the one shown pairs no more.
    void followPairingLink();
    void notify();
    void armRetry();

    CompanionControllerOptions m_options;
    std::shared_ptr<DesktopRuntime> m_runtime;
    bool m_busy = false;
    bool m_online = false;
    std::string m_statusMessage;
    std::optional<std::string> m_pairingCode;
    std::uint64_t m_generation = 0;
    bool m_closed = false;
    std::unique_ptr<platform::OneShotTimer> m_retry;
    platform::Memo<void> m_shutdown;
    ListenerSet m_listeners;
};

} // namespace brismal
