/*
 * Reads the pid file of a legacy folder and turns what it finds into a reason for keeping the
 * agents read-only. The checks run in a fixed order, from the folder and file through the record's
 * host and user to the live process, and the first that fails decides the reason. An exception on
 * the way becomes the unknown status. Each proof is built by one helper that sets allowed to
 * false.
 */
#include "tolvane/codex/legacy_owner_verifier.h"

#include "platform/file_system.h"
#include "platform/json.h"
#include "platform/path_rules.h"

#include <QDir>
#include <QLoggingCategory>
#include <QTimeZone>

#include <cmath>
#include <exception>

namespace tolvane::codex {

namespace {

Q_LOGGING_CATEGORY(legacyOwnerLog, "pelvaro.codex.legacy-owner")

namespace json = platform::json;

constexpr const char* identityUnknown = "legacy_owner_identity_unknown";
constexpr const char* pidLockMissing = "legacy_pid_lock_missing";
constexpr const char* hostMismatch = "legacy_host_mismatch";
constexpr const char* userIdentityUnknown = "legacy_user_identity_unknown";
constexpr const char* ownerAlive = "legacy_owner_alive";
constexpr const char* pidReused = "legacy_pid_reused";
constexpr const char* workerUnavailable = "legacy_worker_identity_unavailable";
constexpr const char* statusUnknown = "legacy_owner_status_unknown";

constexpr std::int64_t maxPid = 4'294'967'295;

LegacyOwnerProof refused(const char* reason) {
    return LegacyOwnerProof{false, reason};
}

// A JSON integer, including a number written with a zero fraction.
std::optional<std::int64_t> integerOf(const json::value* value) {
    if (!value)
        return std::nullopt;
    if (value->is_int64())
        return value->get_int64();
    // Too large a value is clamped, not refused: as a pid it then exceeds maxPid, and as a uid it
    // is not zero, so either way the record is turned down later.
    if (value->is_uint64())
        return value->get_uint64() > std::uint64_t(INT64_MAX)
                   ? std::optional<std::int64_t>(INT64_MAX)
                   : std::optional<std::int64_t>(std::int64_t(value->get_uint64()));
    if (value->is_double()) {
        const double number = value->get_double();
        // 1234.0 gives 1234, while 12.5 gives none. The bound lies below 2^63, about 9.22e18,
        // which keeps the cast in range; casting a larger double would be undefined.
        if (std::isfinite(number) && std::trunc(number) == number && std::abs(number) < 9.0e18)
            return std::int64_t(number);
    }
    return std::nullopt;
}

// ISO-8601 text; one without a zone counts as local time.
std::optional<QDateTime> timeOf(const json::value* value) {
    if (!value || !value->is_string())
        return std::nullopt;
    const QString text =
        QString::fromUtf8(value->get_string().data(), qsizetype(value->get_string().size()));
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid())
        time = QDateTime::fromString(text, Qt::ISODate);
    if (!time.isValid())
        return std::nullopt;
    return time;
}

// As filled by readPidRecord, pid lies between 1 and maxPid and startedAt is in UTC and not in the
// future. The uid is any integer; check judges its value.
struct PidRecord {
    std::int64_t pid = 0;
    QDateTime startedAt;
    std::string hostName;
    std::int64_t uid = 0;
};

// The record the pid file holds, or none when a key is missing, of the wrong type or out of
// range. Text that is no JSON throws.
std::optional<PidRecord> readPidRecord(const QByteArray& bytes) {
    const json::value parsed =
        platform::parseJson(std::string_view(bytes.constData(), std::size_t(bytes.size())));
    if (!parsed.is_object())
        return std::nullopt;
    const json::object& object = parsed.get_object();
    const auto pid = integerOf(object.if_contains("pid"));
    const auto startedAt = timeOf(object.if_contains("startedAt"));
    const json::string* hostName = platform::jsonString(object, "hostname");
    const auto uid = integerOf(object.if_contains("uid"));
    if (!pid || *pid < 1 || *pid > maxPid || !startedAt || !hostName || !uid)
        return std::nullopt;
    // Compared in UTC, so that a zone in the text does not matter: 12:00+02:00 counts as 10:00. A
    // start still to come makes the whole record unusable.
    if (startedAt->toUTC() > QDateTime::currentDateTimeUtc())
        return std::nullopt;
    return PidRecord{*pid, startedAt->toUTC(), std::string(*hostName), *uid};
}

} // namespace

LegacyOwnerVerifier::LegacyOwnerVerifier(std::shared_ptr<LegacyProcessInspector> inspector,
                                         QString hostName)
    : m_inspector(std::move(inspector))
    , m_hostName(std::move(hostName)) {}

// The check is awaited inside the try, so its exceptions end here, among them the one for a pid
// file that is no JSON. Both handlers fall through to the unknown status.
QCoro::Task<LegacyOwnerProof> LegacyOwnerVerifier::verify(QString legacyFolder) {
    try {
        auto checking = check(std::move(legacyFolder));
        co_return co_await std::move(checking);
    } catch (const std::exception& error) {
        qCWarning(legacyOwnerLog) << "a legacy owner check failed:" << error.what();
    } catch (...) {
        qCWarning(legacyOwnerLog) << "a legacy owner check failed";
    }
    co_return refused(statusUnknown);
}

QCoro::Task<LegacyOwnerProof> LegacyOwnerVerifier::check(QString legacyFolder) {
    const platform::FileSystem& files = platform::hostFileSystem();
    // A link is never followed: what it leads to is not the folder the agents came from.
    if (files.entryType(legacyFolder) != platform::EntryType::folder)
        co_return refused(identityUnknown);
    // The pid file's path is built on the resolved folder, so the containment test below compares
    // two resolved paths even when a parent of the folder is a link.
    const QString resolved = files.canonicalPath(legacyFolder);
    const QString pidFile = QDir(resolved).filePath(QStringLiteral("velmora.pid"));
    const platform::EntryType pidType = files.entryType(pidFile);
    if (pidType == platform::EntryType::missing)
        co_return refused(pidLockMissing);
    // Refuses a pid file that is itself a link or that resolves to a place outside the folder.
    if (pidType == platform::EntryType::link ||
        !platform::withinPath(resolved, files.canonicalPath(pidFile)))
        co_return refused(identityUnknown);
    const auto open = files.openForReading(pidFile);
    if (open->length() > maxPidFileBytes)
        co_return refused(identityUnknown);
    // Asks for one byte over the limit, 65,537, to notice a file that grew after its length was
    // checked: 65,536 bytes pass, and one more is refused.
    const QByteArray bytes = open->readAt(0, maxPidFileBytes + 1);
    if (bytes.size() > maxPidFileBytes)
        co_return refused(identityUnknown);

    const std::optional<PidRecord> record = readPidRecord(bytes);
    if (!record)
        co_return refused(identityUnknown);
    // Host names are compared without regard to case, so DESK-1 matches desk-1.
    if (QString::fromStdString(record->hostName).toLower() != m_hostName.toLower())
        co_return refused(hostMismatch);
    // Only a recorded uid of 0 goes on to the ownership check; a record with 1000, for example,
    // ends here without asking the inspector.
    if (record->uid != 0)
        co_return refused(userIdentityUnknown);
    auto owning = m_inspector->directoryOwnedByCurrentUser(legacyFolder);
    const std::optional<bool> owned = co_await std::move(owning);
    // An empty optional does not equal true, so an ownership that could not be determined is
    // refused just like a folder owned by someone else.
    if (owned != true)
        co_return refused(userIdentityUnknown);

    auto inspecting = m_inspector->inspect(record->pid);
    const LegacyProcessInspection process = co_await std::move(inspecting);
    switch (process.state) {
    case LegacyProcessState::alive:
        // A process created after the recorded start cannot be the one recorded. With a start of
        // 10:00, a creation at 10:05 means the pid was reused; one at 09:59, at exactly 10:00 or
        // unknown counts as the owner still alive.
        if (process.creationTime && process.creationTime->toUTC() > record->startedAt)
            co_return refused(pidReused);
        co_return refused(ownerAlive);
    // An absent process does not free the folder either: the answer is again a refusal, with a
    // reason of its own.
    case LegacyProcessState::absent:
        co_return refused(workerUnavailable);
    case LegacyProcessState::unknown:
        break;
    }
    co_return refused(statusUnknown);
}

} // namespace tolvane::codex
