#pragma once

#include <QCoroTask>
#include <QString>

#include <string>

namespace tolvane::codex {

// What the verifier found out about a legacy folder's owner. `allowed` is false in every
// outcome, so imported legacy agents stay read-only; `reason` says why.
struct LegacyOwnerProof {
    bool allowed = false;
    std::string reason;
};

class LegacyOwnerVerifier {
public:
    virtual ~LegacyOwnerVerifier() = default;

    // Never fails.
    virtual QCoro::Task<LegacyOwnerProof> verify(QString legacyFolder) = 0;
};

} // namespace tolvane::codex
