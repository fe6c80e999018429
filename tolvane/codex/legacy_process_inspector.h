#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace tolvane::codex {

enum class LegacyProcessState { alive, absent, unknown };

struct LegacyProcessInspection {
    LegacyProcessState state = LegacyProcessState::unknown;
    // When the process started, in UTC, when the system tells.
    std::optional<QDateTime> creationTime;
};

// The two system queries of the legacy owner check.
class LegacyProcessInspector {
public:
    virtual ~LegacyProcessInspector() = default;

    // The state of the process with this id; an id of 0 or less, or of 2^32 or more, is unknown.
    virtual QCoro::Task<LegacyProcessInspection> inspect(std::int64_t pid) = 0;
    // Whether the current user owns the folder; none when its owner cannot be learned.
    virtual QCoro::Task<std::optional<bool>> directoryOwnedByCurrentUser(QString folder) = 0;
};

// The inspector of this machine: the process table and the folder's owner as the system keeps
// them. Has no state.
class SystemLegacyProcessInspector final : public LegacyProcessInspector {
public:
    QCoro::Task<LegacyProcessInspection> inspect(std::int64_t pid) override;
    QCoro::Task<std::optional<bool>> directoryOwnedByCurrentUser(QString folder) override;
};

// The inspector of this machine.
std::shared_ptr<LegacyProcessInspector> systemLegacyProcessInspector();

} // namespace tolvane::codex
