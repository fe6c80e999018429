#include "runner/instance_lock.h"

#include <QLockFile>

namespace runner {

namespace {

class LockFileClaim final : public InstanceLock {
public:
    explicit LockFileClaim(const QString& path)
        : m_lock(path) {}

    QLockFile m_lock;
};

class NoClaim final : public InstanceLock {};

} // namespace

std::unique_ptr<InstanceLock> InstanceLock::tryAcquire(const QString& name, const QString& folder) {
    if (folder.isEmpty())
        return std::make_unique<NoClaim>();
    auto claim = std::make_unique<LockFileClaim>(folder + u'/' + name + QStringLiteral(".lock"));
    // A lock whose process has ended is stale whatever its age.
    claim->m_lock.setStaleLockTime(0);
    if (claim->m_lock.tryLock(0))
        return claim;
    if (claim->m_lock.error() == QLockFile::LockFailedError)
        return nullptr;
    return std::make_unique<NoClaim>();
}

QString InstanceLock::serverName(const QString& name, const QString& folder) {
    return folder + u'/' + name + QStringLiteral(".socket");
}

} // namespace runner
