#pragma once

#include <QString>

#include <memory>

namespace runner {

// The per-user claim of the one running instance, held for the life of the process. Windows: the
// named mutex "Local\brismal_single_instance"; elsewhere a lock file in the user's private
// runtime folder (a lock whose owner died is taken over).
class InstanceLock {
public:
    virtual ~InstanceLock() = default;

    // The claim, or null when another instance holds it. A claim that cannot be made at all (no
    // runtime folder, no mutex) is treated as held by nobody: the program runs as the only one.
    static std::unique_ptr<InstanceLock> tryAcquire(const QString& name, const QString& folder);
    // Where the first instance listens for the others (a local-socket name or path). A runtime
    // folder too deep for a socket's path gets one in this user's private folder in the
    // temporary folder instead.
    static QString serverName(const QString& name, const QString& folder);
};

} // namespace runner
