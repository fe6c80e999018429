#pragma once

#include "tolvane/codex/legacy_process_inspector.h"

#include <QCoroTask>
#include <QString>

#include <memory>
#include <string>

namespace tolvane::codex {

// What the verifier found out about a legacy folder's owner. `allowed` is false in every
// outcome, so imported legacy agents stay read-only; `readOnlyReason` says why.
struct LegacyOwnerProof {
    bool allowed = false;
    std::string readOnlyReason;
};

// Checks the legacy daemon's pid file in a legacy folder against this desktop: its host, its
// user and its recorded process. Reads only; keeps no state between calls, so calls may overlap.
class LegacyOwnerVerifier {
public:
    // The pid file's most bytes.
    static constexpr qint64 maxPidFileBytes = 65'536;

    LegacyOwnerVerifier(std::shared_ptr<LegacyProcessInspector> inspector, QString hostName);
    virtual ~LegacyOwnerVerifier() = default;

    // The proof for the folder as passed in (not resolved); never fails and never allows: the
    // reason names the first check that failed, or the state of the recorded process.
    virtual QCoro::Task<LegacyOwnerProof> verify(QString legacyFolder);

protected:
    // For stand-ins that answer on their own.
    LegacyOwnerVerifier() = default;

private:
    QCoro::Task<LegacyOwnerProof> check(QString legacyFolder);

    std::shared_ptr<LegacyProcessInspector> m_inspector;
    QString m_hostName;
};

} // namespace tolvane::codex
