#pragma once

#include "platform/async/shared_task.h"
#include "platform/json.h"

#include <QCoroTask>

namespace tolvane::session {

class SessionService;

// The account's rate limits, read from Codex; the provider "codex-account-limits".
class QuotaReader {
public:
    using Map = platform::json::object;

    explicit QuotaReader(SessionService& service);
    ~QuotaReader();

    // The quota snapshot {quotaVersion: 1, windows}. One `account/rateLimits/read` runs at a
    // time and concurrent callers share its answer. A failure to read is reported as
    // quotaError "unavailable" with no windows, never thrown.
    QCoro::Task<Map> read();

private:
    QCoro::Task<Map> readQuota();

    SessionService& m_service;
    platform::SharedOperation<Map> m_inFlight;
};

// The snapshot of an `account/rateLimits/read` result, without quotaError: the "codex" limits
// (from rateLimitsByLimitId, else rateLimits) as at most two windows, primary then secondary;
// no windows for limits of another id or of another shape.
platform::json::object quotaSnapshot(const platform::json::object& result);

} // namespace tolvane::session
