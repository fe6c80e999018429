#pragma once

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

    // The quota snapshot; a failure to read is reported in `quotaError`, never thrown.
    QCoro::Task<Map> read();
};

} // namespace tolvane::session
