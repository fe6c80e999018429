// The legacy owner queries through the process and security APIs of Windows.
#include "tolvane/codex/legacy_process_inspector.h"

#include "platform/win32/process_queries.h"

#include <QTimeZone>

namespace tolvane::codex {

namespace {

// Maps the platform's answer to the checker's own enum. The switch has no default, and anything
// but alive or absent falls through to unknown, so no verdict is made up.
LegacyProcessState stateOf(platform::win32::ProcessState state) {
    switch (state) {
    case platform::win32::ProcessState::alive:
        return LegacyProcessState::alive;
    case platform::win32::ProcessState::absent:
        return LegacyProcessState::absent;
    case platform::win32::ProcessState::unknown:
        break;
    }
    return LegacyProcessState::unknown;
}

} // namespace

QCoro::Task<LegacyProcessInspection> SystemLegacyProcessInspector::inspect(std::int64_t pid) {
    const auto inspection = platform::win32::inspectProcess(pid);
    LegacyProcessInspection result{stateOf(inspection.state), std::nullopt};
    // The time is carried over whenever the query gives one, whatever the state. It counts
    // milliseconds since the epoch, so 1000 becomes one second past it, in UTC.
    if (inspection.creationMillis)
        result.creationTime =
            QDateTime::fromMSecsSinceEpoch(*inspection.creationMillis, QTimeZone::utc());
    co_return result;
}

QCoro::Task<std::optional<bool>>
SystemLegacyProcessInspector::directoryOwnedByCurrentUser(QString folder) {
    // Runs without suspending, and an empty answer stays distinct from false.
    co_return platform::win32::ownedByCurrentUser(folder.toStdWString());
}

std::shared_ptr<LegacyProcessInspector> systemLegacyProcessInspector() {
    return std::make_shared<SystemLegacyProcessInspector>();
}

} // namespace tolvane::codex
