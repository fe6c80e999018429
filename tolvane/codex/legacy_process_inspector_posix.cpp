// The legacy owner queries over /proc and the folder's owner uid.
#include "tolvane/codex/legacy_process_inspector.h"

#include <QFile>
#include <QTimeZone>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tolvane::codex {

namespace {

constexpr std::int64_t maxPid = 4'294'967'295;
constexpr qint64 maxProcFileBytes = 65'536;

std::optional<QByteArray> readProcFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.read(maxProcFileBytes);
}

// The boot time in seconds since the epoch, from the kernel's own counters.
std::optional<qint64> bootTime() {
    const auto stat = readProcFile(QStringLiteral("/proc/stat"));
    if (!stat)
        return std::nullopt;
    for (const QByteArray& line : stat->split('\n'))
        if (line.startsWith("btime ")) {
            bool ok = false;
            const qint64 seconds = line.mid(6).trimmed().toLongLong(&ok);
            if (ok)
                return seconds;
        }
    return std::nullopt;
}

} // namespace

QCoro::Task<LegacyProcessInspection> SystemLegacyProcessInspector::inspect(std::int64_t pid) {
    if (pid <= 0 || pid > maxPid)
        co_return LegacyProcessInspection{};
    const QString folder = QStringLiteral("/proc/%1").arg(pid);
    const auto stat = readProcFile(folder + QStringLiteral("/stat"));
    if (!stat) {
        struct stat entry {};
        const bool gone = ::stat(folder.toLocal8Bit().constData(), &entry) != 0 && errno == ENOENT;
        co_return LegacyProcessInspection{
            gone ? LegacyProcessState::absent : LegacyProcessState::unknown, std::nullopt};
    }
    // The command name in parentheses may hold anything; the fields follow its last ")".
    const qsizetype close = stat->lastIndexOf(')');
    if (close < 0)
        co_return LegacyProcessInspection{};
    const QList<QByteArray> fields = stat->mid(close + 2).split(' ');
    // State is the third field of the line, start time the twenty-second.
    constexpr qsizetype stateField = 0;
    constexpr qsizetype startField = 19;
    if (fields.size() <= startField || fields[stateField].isEmpty())
        co_return LegacyProcessInspection{};
    const char state = fields[stateField][0];
    // A zombie has exited; only its parent has not yet collected it.
    if (state == 'Z' || state == 'X')
        co_return LegacyProcessInspection{LegacyProcessState::absent, std::nullopt};
    bool ok = false;
    const qulonglong ticks = fields[startField].toULongLong(&ok);
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    const auto boot = bootTime();
    if (!ok || ticksPerSecond <= 0 || !boot)
        co_return LegacyProcessInspection{LegacyProcessState::alive, std::nullopt};
    const qint64 millis = *boot * 1000 + qint64(ticks * 1000 / qulonglong(ticksPerSecond));
    co_return LegacyProcessInspection{LegacyProcessState::alive,
                                      QDateTime::fromMSecsSinceEpoch(millis, QTimeZone::utc())};
}

QCoro::Task<std::optional<bool>>
SystemLegacyProcessInspector::directoryOwnedByCurrentUser(QString folder) {
    struct stat entry {};
    if (::stat(QFile::encodeName(folder).constData(), &entry) != 0)
        co_return std::nullopt;
    co_return entry.st_uid == ::geteuid();
}

std::shared_ptr<LegacyProcessInspector> systemLegacyProcessInspector() {
    return std::make_shared<SystemLegacyProcessInspector>();
}

} // namespace tolvane::codex
