#pragma once

#include "platform/async/shared_task.h"
#include "tolvane/codex/native_activity_observer.h"
#include "tolvane/codex/native_activity_source.h"
#include "tolvane/codex/shared_activity_listing.h"
#include "tolvane/codex/shared_codex_rpc.h"

#include <memory>

namespace tolvane::codex {

// The Codex threads that other Codex clients on this desktop run, from two views: the activity
// pipe's observer and a listing of the threads loaded in an app-server that already runs,
// read through the shared client. Either view alone makes the source ready; where both know a
// thread, the pipe's row wins. Starts nothing at creation. Owns both views and closes them in
// `close`, which the owner awaits before destroying the source.
class CombinedNativeActivitySource : public NativeActivitySource {
public:
    CombinedNativeActivitySource(std::unique_ptr<NativeActivityObserver> observer,
                                 std::unique_ptr<SharedCodexRpc> shared,
                                 SharedActivityListingLimits limits = {});
    ~CombinedNativeActivitySource() override;
    CombinedNativeActivitySource(const CombinedNativeActivitySource&) = delete;
    CombinedNativeActivitySource& operator=(const CombinedNativeActivitySource&) = delete;

    // The shared rows while their listing is current, then the observer's while it is
    // connected, replacing a shared row of the same thread.
    std::map<std::string, platform::json::object> rows() const override;
    // False after close; else whether the observer is connected or the shared listing current.
    bool ready() const override;
    // The reason the last refresh left: the observer's own, "codex_shared_running_unavailable"
    // when only the shared listing could have served and failed, "codex_running_unavailable"
    // when neither view is usable.
    std::optional<std::string> error() const override { return m_error; }
    // Refreshes both views at once; callers that ask while one runs share it. Never fails; after
    // close it completes at once and changes nothing.
    QCoro::Task<> refresh() override;
    // Once: forgets the shared rows, then closes the observer and then the shared client.
    QCoro::Task<> close() override;

    NativeActivityObserver& observer() { return *m_observer; }
    SharedCodexRpc& shared() { return *m_shared; }

private:
    // The last listing succeeded on the connection that is still the shared client's.
    bool sharedCurrent() const;
    QCoro::Task<> runRefresh(std::shared_ptr<bool> alive);
    QCoro::Task<> runClose(std::shared_ptr<bool> alive);

    std::unique_ptr<NativeActivityObserver> m_observer;
    std::unique_ptr<SharedCodexRpc> m_shared;
    SharedActivityListingLimits m_limits;
    std::map<std::string, platform::json::object> m_sharedRows;
    bool m_sharedListingCurrent = false;
    std::optional<std::string> m_error;
    platform::SharedOperation<void> m_refreshInFlight;
    platform::Memo<void> m_close;
    bool m_closed = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace tolvane::codex
