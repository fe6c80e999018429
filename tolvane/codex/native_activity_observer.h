#pragma once

#include "platform/async/completion.h"
#include "tolvane/codex/native_activity_framing.h"
#include "tolvane/codex/native_activity_pipe.h"
#include "tolvane/codex/native_activity_state.h"

#include <QCoroTask>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace tolvane::codex {

namespace activity_reasons {
// No handshake answer in time, and no other reason was known.
inline constexpr const char* runningUnavailable = "codex_running_unavailable";
// A bad frame or a message that could not be handled; or a state change of another version.
inline constexpr const char* protocolUnavailable = "brismal_protocol_unavailable";
// A conversation was refused because the followed set is full.
inline constexpr const char* catalogTooLarge = "brismal_catalog_too_large";
// The pipe's server runs as another user: it is not spoken to and none of its rows count.
inline constexpr const char* pipeUntrusted = "brismal_pipe_untrusted";
} // namespace activity_reasons

struct NativeActivityObserverOptions {
    // Connection attempts start at most once per this span.
    std::chrono::milliseconds reconnectThrottle{5000};
    // How long an attempt waits for the handshake answer.
    std::chrono::milliseconds handshakeTimeout{2000};
    std::size_t maxFrameBytes = 33'554'432;
    std::size_t maxFollowed = 4096;
    std::size_t readChunkBytes = 65'536;
    // The clock of the reconnect throttle; steady_clock when unset.
    std::function<std::chrono::steady_clock::time_point()> now = {};
};

// A passive client of the pipe Codex clients share: follows every conversation it hears about
// and keeps one activity row per followed conversation, built from the state snapshots and
// patches their owners broadcast. It takes no work. Lives on one thread's event loop; whoever owns
// it awaits close() before destroying it.
class NativeActivityObserver {
public:
    explicit NativeActivityObserver(std::string pipePath = defaultActivityPipePath(),
                                    NativeActivityObserverOptions options = {});
    ~NativeActivityObserver();
    NativeActivityObserver(const NativeActivityObserver&) = delete;
    NativeActivityObserver& operator=(const NativeActivityObserver&) = delete;

    // Starts a connection attempt when one is due: not while connected, not while one runs (it
    // waits for that one), not within the reconnect throttle of the last start. Never fails; an
    // attempt ends at once when no pipe is there and without a reason.
    QCoro::Task<> refresh();
    // Final: disconnects; afterwards nothing is sent, received or opened.
    QCoro::Task<> close();

    // A fresh map on every call; empty while disconnected.
    ActivityRows rows() const { return m_rows; }
    // From a successful handshake answer until the next disconnect.
    bool connected() const { return m_connected; }
    // The reason code of the last failure (activity_reasons); cleared only by a handshake answer.
    std::optional<std::string> error() const { return m_error; }

private:
    QCoro::Task<> attempt();
    void onBytes(const QByteArray& chunk);
    void receive(const platform::json::object& message);
    void receiveBroadcast(const platform::json::object& message);
    void receiveTooDeep(const platform::json::object& message);
    void receiveStateChange(const std::string& conversationId,
                            const platform::json::object& message);
    void clientDisconnected(const platform::json::value& clientId);
    void follow(const std::string& conversationId, bool forced);
    void send(const platform::json::object& message);
    void disconnected();
    bool attemptDue();

    std::string m_pipePath;
    NativeActivityObserverOptions m_options;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    ActivityRows m_rows;
    bool m_connected = false;
    std::optional<std::string> m_error;
    std::string m_clientId = "uninitialized";
    std::set<std::string> m_followed;
    ActivityFrameReader m_frames;
    std::unique_ptr<ActivityPipe> m_pipe;
    std::optional<platform::Completion<>> m_handshake;
    std::optional<platform::Future<>> m_attempt;
    std::optional<std::chrono::steady_clock::time_point> m_lastAttempt;
    bool m_closed = false;
    std::int64_t m_continuity = 0;
};

} // namespace tolvane::codex
