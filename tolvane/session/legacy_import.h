#pragma once

#include "platform/file_system.h"
#include "platform/json.h"
#include "tolvane/codex/legacy_owner_verifier.h"

#include <QCoroTask>
#include <QString>

#include <string>
#include <vector>

namespace tolvane::session {

class SessionService;

// What one legacy import did.
struct LegacyImportResult {
    int imported = 0;                  // agents added
    int existing = 0;                  // selected files whose id already has an agent record
    int running = 0;                   // added agents that were busy in the legacy daemon
    int invalid = 0;                   // files and folders rejected
    std::vector<std::string> warnings; // codes, each once, in the order first met
};

// Imports the Codex agents of the legacy relay daemon's data folder as read-only records that
// wait for their owner's confirmation, and keeps their reason in step with the owner verifier.
class LegacyImport {
public:
    using Map = platform::json::object;

    // Entries the walk of one `agents` folder counts before it stops.
    static constexpr int maxEntries = 10'000;
    static constexpr qint64 maxFileBytes = 1'048'576;

    explicit LegacyImport(SessionService& service,
                          const platform::FileSystem& files = platform::hostFileSystem());

    // Imports from one legacy folder and saves the store once when anything changed. Everything
    // that cannot be read counts as invalid with legacy_metadata_unavailable; fails only when
    // the store cannot be saved. Runs inside the service's start.
    QCoro::Task<LegacyImportResult> migrateLegacyHome(QString legacyFolder);

    // Asks the verifier about the agent's legacy folder and stores its reason, saving and
    // announcing only a change. Waits for the start; fails with agent_not_found.
    QCoro::Task<codex::LegacyOwnerProof> verifyLegacyOwnership(std::string agentId);
    // The same for every agent that waits for its owner, one after another, in store order; the
    // first failure stops the run.
    QCoro::Task<> verifyLegacyOwners();

private:
    struct Candidate;
    struct Walk;

    Walk walk(const QString& resolvedFolder) const;
    void listFolder(const QString& resolvedFolder, const QString& folder, bool descend,
                    Walk& walk) const;
    std::optional<Candidate> readCandidate(const QString& resolvedFolder,
                                           const QString& path) const;

    SessionService& m_service;
    const platform::FileSystem& m_files;
};

// The value when it is text of at most 500 UTF-16 units, else null.
platform::json::value metadataString(const platform::json::value* value);

} // namespace tolvane::session
