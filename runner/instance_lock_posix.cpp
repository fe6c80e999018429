#include "runner/instance_lock.h"

#include "platform/hashes.h"

#include <QDir>
#include <QFile>
#include <QLockFile>

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace runner {

namespace {

class LockFileClaim final : public InstanceLock {
public:
    explicit LockFileClaim(const QString& path)
        : m_lock(path) {}

    QLockFile m_lock;
};

class NoClaim final : public InstanceLock {};

// A socket's path fills sun_path with its terminating zero.
constexpr qsizetype socketPathLimit = sizeof(sockaddr_un::sun_path) - 1;

// This user's own folder in the temporary folder, for a runtime folder too deep for a socket.
// Used only when it is a real folder of this user's that nobody else may enter, so that no one
// else can answer in the first instance's place; empty otherwise.
QString privateTemporaryFolder() {
    const QString folder =
        QDir::tempPath() + QStringLiteral("/brismal-") + QString::number(getuid());
    const QByteArray path = QFile::encodeName(folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return {};
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != getuid() || (info.st_mode & 077) != 0)
        return {};
    return folder;
}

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
    const QString beside = folder + u'/' + name + QStringLiteral(".socket");
    if (QFile::encodeName(beside).size() <= socketPathLimit)
        return beside;
    const QString fallback = privateTemporaryFolder();
    if (fallback.isEmpty())
        return beside;
    // Named after the runtime folder: the instances of one folder meet, those of others do not.
    const std::string digest = platform::sha256Hex(QFile::encodeName(folder).toStdString());
    return fallback + u'/' + name + u'-' + QString::fromStdString(digest.substr(0, 16)) +
           QStringLiteral(".socket");
}

} // namespace runner
