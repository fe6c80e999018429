#pragma once

#include "platform/json.h"

#include <QCoroTask>

#include <map>
#include <optional>
#include <string>

namespace tolvane::codex {

// Which Codex threads other Codex clients on this desktop are running, keyed by thread id.
// Each row is an activity row; its `threadRuntimeStatus` map tells the thread's state.
class NativeActivitySource {
public:
    virtual ~NativeActivitySource() = default;

    // A new map on every call.
    virtual std::map<std::string, platform::json::object> rows() const = 0;
    // Whether the rows can be trusted now.
    virtual bool ready() const = 0;
    // Why activity is unavailable, when it is.
    virtual std::optional<std::string> error() const = 0;
    // Never fails.
    virtual QCoro::Task<> refresh() = 0;
    virtual QCoro::Task<> close() = 0;
};

} // namespace tolvane::codex
