#include "runner/instance_lock.h"

#include "platform/win32/instance_mutex.h"
#include "platform/win32/user_identity.h"

namespace runner {

namespace {

// Held for the life of the process; the system lets go of the mutex when the process ends.
class MutexClaim final : public InstanceLock {
public:
    explicit MutexClaim(platform::win32::UniqueHandle mutex)
        : m_mutex(std::move(mutex)) {}

private:
    platform::win32::UniqueHandle m_mutex;
};

} // namespace

std::unique_ptr<InstanceLock> InstanceLock::tryAcquire(const QString& name, const QString&) {
    auto mutex = platform::win32::createInstanceMutex(L"Local\\" + name.toStdWString());
    if (mutex.heldElsewhere)
        return nullptr;
    return std::make_unique<MutexClaim>(std::move(mutex.handle));
}

QString InstanceLock::serverName(const QString& name, const QString&) {
    // Pipe names are shared by every session of the machine: the user's SID keeps one user's
    // instance from answering another's.
    return name + u'-' + QString::fromStdWString(platform::win32::currentUserSidText());
}

} // namespace runner
