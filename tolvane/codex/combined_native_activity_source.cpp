/*
 * Merges two views of running Codex threads into one map, one readiness state and one error. A
 * refresh stores the shared listing and the error here, while the observer's rows are read from it
 * on demand. Closing sets m_closed first, so a refresh that resumes later stores nothing. The
 * coroutines carry a copy of m_alive and test it after waiting, before they touch members.
 */
#include "tolvane/codex/combined_native_activity_source.h"

#include "platform/async/failures.h"

namespace tolvane::codex {

namespace json = platform::json;

namespace {

constexpr std::string_view sharedUnavailable = "codex_shared_running_unavailable";
constexpr std::string_view runningUnavailable = "codex_running_unavailable";

} // namespace

CombinedNativeActivitySource::CombinedNativeActivitySource(
    std::unique_ptr<NativeActivityObserver> observer, std::unique_ptr<SharedCodexRpc> shared,
    SharedActivityListingLimits limits)
    : m_observer(std::move(observer))
    , m_shared(std::move(shared))
    , m_limits(limits) {}

CombinedNativeActivitySource::~CombinedNativeActivitySource() {
    *m_alive = false;
}

// A successful listing is not enough: if the client closes between refreshes, its rows stop
// counting at once, without a new refresh.
bool CombinedNativeActivitySource::sharedCurrent() const {
    return m_sharedListingCurrent && m_shared->isInitialized() && !m_shared->isClosed();
}

std::map<std::string, json::object> CombinedNativeActivitySource::rows() const {
    std::map<std::string, json::object> merged;
    if (sharedCurrent())
        merged = m_sharedRows;
    if (m_observer->connected()) {
        for (auto& [id, row] : m_observer->rows())
            merged.insert_or_assign(id, std::move(row));
    }
    return merged;
}

bool CombinedNativeActivitySource::ready() const {
    return !m_closed && (m_observer->connected() || sharedCurrent());
}

QCoro::Task<> CombinedNativeActivitySource::refresh() {
    if (m_closed)
        co_return;
    auto running = m_refreshInFlight.run([this] { return runRefresh(m_alive); });
    co_await running.settled();
}

QCoro::Task<> CombinedNativeActivitySource::runRefresh(std::shared_ptr<bool> alive) {
    // Both views are under way before either is awaited.
    auto observing = platform::failureOf(m_observer->refresh());
    auto listing = listSharedActivity(*m_shared, m_limits);
    // The observer's failure is dropped here; what it has to report is read from its error()
    // below.
    co_await std::move(observing);
    SharedActivityListing shared = co_await std::move(listing);
    if (!*alive || m_closed)
        co_return;

    m_sharedRows.clear();
    m_sharedListingCurrent = shared.succeeded;
    if (shared.succeeded)
        m_sharedRows = std::move(shared.rows);

    // The observer's reason wins even when the shared listing succeeded, so the source can be
    // ready and still carry an error. A connected observer without a reason hides a failed
    // listing.
    if (std::optional<std::string> reason = m_observer->error())
        m_error = std::move(reason);
    else if (m_observer->connected())
        m_error.reset();
    else
        m_error = shared.succeeded ? std::nullopt : std::optional<std::string>(sharedUnavailable);
    // Covers a listing that succeeded on a client that has closed since: no reason was set above,
    // yet neither view is usable.
    if (!ready() && !m_error)
        m_error = std::string(runningUnavailable);
}

QCoro::Task<> CombinedNativeActivitySource::close() {
    auto closing = m_close.run([this] { return runClose(m_alive); });
    co_await std::move(closing);
}

QCoro::Task<> CombinedNativeActivitySource::runClose(std::shared_ptr<bool> alive) {
    m_closed = true;
    m_sharedListingCurrent = false;
    m_sharedRows.clear();
    // Failures are collected so that a failing observer does not keep the shared client from being
    // closed; they are rethrown once all is done.
    platform::Failures failures;
    auto closingObserver = platform::failureOf(m_observer->close());
    failures.keep(co_await std::move(closingObserver));
    if (!*alive)
        co_return;
    auto closingShared = platform::failureOf(m_shared->close());
    failures.keep(co_await std::move(closingShared));
    if (!*alive)
        co_return;
    // A refresh still under way touches both views when it resumes: it ends before they go.
    if (auto running = m_refreshInFlight.current())
        co_await running->settled();
    failures.rethrow();
}

} // namespace tolvane::codex
