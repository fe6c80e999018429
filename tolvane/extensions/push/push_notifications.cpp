/*
 * Registers phones with a push service, sends pushes about agents through it, and keeps the
 * registrations in memory and in one JSON file. The public calls hand their work to m_serial, and
 * each of the methods it runs loads the file before it touches the list. A registration is
 * identified by its secret, which is plain in memory and protected on disk. Across a wait the code
 * keeps secrets rather than iterators and looks the registration up again. Changes are made in
 * memory first and then saved by writing the whole list anew.
 */
#include "tolvane/extensions/push/push_notifications.h"

#include "platform/base64.h"
#include "platform/data_protection.h"
#include "platform/file_system.h"
#include "platform/json.h"
#include "tolvane/extensions/extension_exception.h"
#include "tolvane/extensions/files/new_uuid.h"
#include "tolvane/extensions/files/private_path.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>

#include <filesystem>

namespace tolvane::extensions::push {
namespace json = boost::json;
namespace {

Q_LOGGING_CATEGORY(pushLog, "pelvaro.extensions.push")

constexpr std::string_view storageUnavailable = "push_storage_unavailable";

// Both lengths are inclusive. Upper-case digits are refused, which matters because secrets are
// compared as plain text: one value in two spellings would count as two registrations.
bool isLowerHex(std::string_view text, std::size_t minLength, std::size_t maxLength) {
    if (text.size() < minLength || text.size() > maxLength)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Takes the pointer if_contains gives, so a missing member is simply no secret.
bool isSecret(const json::value* value) {
    return value && value->is_string() && isLowerHex(value->get_string(), 64, 64);
}

// Agent and server ids as a push names them: letters, digits, ':', '_' and '-', 1 to 160.
bool isPushId(std::string_view text) {
    if (text.empty() || text.size() > 160)
        return false;
    for (const char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == ':' || c == '_' || c == '-'))
            return false;
    return true;
}

json::object statusAnswer(std::string_view status) {
    json::object answer;
    answer["status"] = status;
    return answer;
}

// {status, enrollment?} of a transport's answer.
json::object serviceAnswer(const json::object& answer) {
    // Only these two members reach the phone, whatever else the service answered. An answer
    // without a text `status` counts as "unavailable".
    const json::string* status = platform::jsonString(answer, "status");
    json::object out = statusAnswer(status ? std::string_view(*status) : "unavailable");
    if (const json::string* enrollment = platform::jsonString(answer, "enrollment"))
        out["enrollment"] = *enrollment;
    return out;
}

json::object secretBody(const std::string& secret) {
    json::object body;
    body["secret"] = secret;
    return body;
}

// at() throws for a missing member, so `token` and `environment` must have been checked before
// this is called. `proof` is optional and is sent only when it has a value.
json::object configureBody(const json::object& query) {
    json::object body;
    body["secret"] = query.at("secret");
    body["token"] = query.at("token");
    body["environment"] = query.at("environment");
    if (platform::hasValue(query, "proof"))
        body["proof"] = query.at("proof");
    return body;
}

json::object sendBody(const std::string& secret, const std::string& reason,
                      const std::string& serverId, const std::string& agentId) {
    json::object body;
    body["secret"] = secret;
    body["reason"] = reason;
    body["serverId"] = serverId;
    body["agentId"] = agentId;
    return body;
}

bool hasText(const json::object& object, std::string_view key, std::string_view text) {
    const json::string* value = platform::jsonString(object, key);
    return value && *value == text;
}

// A missing member or one that is no boolean counts as false, so a kind of push must be switched
// on explicitly.
bool isTrue(const json::object& object, std::string_view key) {
    return platform::jsonBool(object, key).value_or(false);
}

// Names the record member that switches a reason on: a "finished" push goes out only where
// `completion` is true. An unknown reason gives none, and sendNow then does nothing.
std::optional<std::string_view> memberForReason(std::string_view reason) {
    if (reason == "finished")
        return "completion";
    if (reason == "permission")
        return "action";
    if (reason == "error")
        return "failure";
    return std::nullopt;
}

// The protected bytes need not be valid text, so they are put in Base64 to fit a JSON string.
std::string protectSecret(const std::string& secret) {
    return platform::base64Encode(platform::protectForCurrentUser(secret));
}

// The record as the file holds it: the protected secret in the place of the plain one.
json::object storedRecord(const json::object& record, const std::string& protectedSecret) {
    json::object out;
    out.reserve(record.size());
    // {"secret": s, "clientId": c} becomes {"protectedSecret": p, "clientId": c}; readRecords
    // makes the reverse change.
    for (const auto& member : record) {
        if (member.key() == "secret")
            out.emplace("protectedSecret", protectedSecret);
        else
            out.emplace(member.key(), member.value());
    }
    return out;
}

std::string fileText(const std::vector<json::object>& records) {
    json::array list;
    list.reserve(records.size());
    for (const auto& record : records)
        list.emplace_back(record);
    json::object file;
    // loadNow accepts no other version, so the two have to change together.
    file["version"] = 1;
    file["records"] = std::move(list);
    return platform::dumpJson(file);
}

[[noreturn]] void failStorage(const std::string& message) {
    throw ExtensionException(std::string(storageUnavailable), message);
}

// A save's temporary file: the prefix, a UUID and the suffix.
constexpr QStringView temporaryPrefix = u".push-subscriptions-";
constexpr QStringView temporarySuffix = u".tmp";

// Strict on purpose, since removeTemporaryFiles deletes what matches. A full match has 60
// characters: 20 of prefix, 36 of UUID and 4 of suffix.
bool isTemporaryName(QStringView name) {
    if (!name.startsWith(temporaryPrefix) || !name.endsWith(temporarySuffix))
        return false;
    // The prefix ends in '-', which the suffix lacks, so the two cannot overlap and both cuts stay
    // within the name.
    const QStringView uuid = name.sliced(temporaryPrefix.size()).chopped(temporarySuffix.size());
    if (uuid.size() != 36)
        return false;
    for (qsizetype i = 0; i < uuid.size(); ++i) {
        const QChar c = uuid[i];
        // The dashes split the UUID into groups of 8, 4, 4, 4 and 12 digits.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != u'-' : !((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

QString join(const QString& folder, std::string_view name) {
    return folder + u'/' + QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

} // namespace

// Members are initialized in the order the class declares them. m_transport has to come before
// m_options, which moves `options` away, and m_presence after m_options and m_isClientAuthorized,
// which it copies from.
PushNotifications::PushNotifications(AuthorizationIdForClient authorizationIdForClient,
                                     QString dataFolder, IsClientAuthorized isClientAuthorized,
                                     PushNotificationsOptions options)
    : m_dataFolder(std::move(dataFolder))
    , m_transport(options.transport ? options.transport
                                    : PushTransport(options.transportOptions).callable())
    , m_isClientAuthorized(std::move(isClientAuthorized))
    , m_authorizationIdForClient(std::move(authorizationIdForClient))
    , m_options(std::move(options))
    , m_presence(m_isClientAuthorized, m_options.clock) {
    // m_presence got its clock before this line; it replaces an empty one by the system clock
    // itself.
    if (!m_options.clock)
        m_options.clock = [] { return std::chrono::system_clock::now(); };
}

QCoro::Task<json::object> PushNotifications::configure(json::object query, std::string clientId) {
    // The action owns its arguments because it may run after this call's own have been moved from.
    // configureNow takes them by value too, so its coroutine does not depend on the action staying
    // alive.
    auto action = [this, query = std::move(query), clientId = std::move(clientId)]() {
        return configureNow(query, clientId);
    };
    auto task = m_serial.run(std::move(action));
    co_return co_await std::move(task);
}

QCoro::Task<> PushNotifications::send(std::string agentId, std::string reason,
                                      std::string serverId) {
    auto action = [this, agentId = std::move(agentId), reason = std::move(reason),
                   serverId = std::move(serverId)]() { return sendNow(agentId, reason, serverId); };
    auto task = m_serial.run(std::move(action));
    co_await std::move(task);
}

QCoro::Task<> PushNotifications::revokeClient(std::string clientId, std::string deviceId) {
    auto action = [this, clientId = std::move(clientId), deviceId = std::move(deviceId)]() {
        return revokeClientNow(clientId, deviceId);
    };
    auto task = m_serial.run(std::move(action));
    co_await std::move(task);
}

QCoro::Task<> PushNotifications::close() {
    // Set before the wait, so a configure still queued answers "unavailable" and a send under way
    // stops before its next registration. A queued revocation does not look at the flag and still
    // does its work.
    m_closed = true;
    const platform::Future<void> idle = m_serial.idle();
    co_await idle.settled();
    // Cleared after the wait, when the queued work is done.
    m_presence.clear();
}

QCoro::Task<json::object> PushNotifications::configureNow(json::object query,
                                                          std::string clientId) {
    if (m_closed)
        co_return statusAnswer("unavailable");
    try {
        // The last test asks whether `enabled` is a boolean at all; false is a valid value and
        // means switching off.
        if (!m_isClientAuthorized(clientId) || !isSecret(query.if_contains("secret")) ||
            !platform::jsonBool(query, "enabled"))
            co_return statusAnswer("invalid");
    } catch (const std::exception&) {
        // A failing authorization check says nothing about the request, so the answer is
        // "unavailable" and not "invalid".
        co_return statusAnswer("unavailable");
    }
    // Failures of the load, the save or the service end in the log, and the phone gets an ordinary
    // answer in place of an exception.
    try {
        auto enabled = configureEnabled(std::move(query), std::move(clientId));
        co_return co_await std::move(enabled);
    } catch (const std::exception& error) {
        qCWarning(pushLog) << "a push registration could not be configured:" << error.what();
    }
    co_return statusAnswer("unavailable");
}

QCoro::Task<json::object> PushNotifications::configureEnabled(json::object query,
                                                              std::string clientId) {
    auto loading = load();
    co_await std::move(loading);
    // Expired registrations go first, so that they neither take up room under maxRegistrations nor
    // tie a secret to its former client.
    if (removeExpired()) {
        auto saving = save();
        co_await std::move(saving);
    }
    const std::string secret(query.at("secret").get_string());
    // A secret held by another client is refused before `enabled` is looked at, so one client can
    // neither take over nor switch off another's registration.
    if (const auto existing = find(secret);
        existing != m_registrations.end() && !hasText(existing->record, "clientId", clientId))
        co_return statusAnswer("invalid");
    if (!*platform::jsonBool(query, "enabled")) {
        if (const auto existing = find(secret); existing != m_registrations.end())
            m_registrations.erase(existing);
        // Saved before the service is told: if that call fails, the phone still gets no more
        // pushes from here. The service is asked to revoke even a secret that was not registered
        // here.
        auto saving = save();
        co_await std::move(saving);
        auto revoking = m_transport("revoke", secretBody(secret));
        const json::object answer = co_await std::move(revoking);
        co_return serviceAnswer(answer);
    }
    const json::string* token = platform::jsonString(query, "token");
    const json::string* environment = platform::jsonString(query, "environment");
    const json::value* proof = query.if_contains("proof");
    // The token has 32 to 200 lower-case hexadecimal digits. A `proof` that is absent or null
    // passes; any other has to have the form of a secret.
    if (!token || !isLowerHex(*token, 32, 200) || !environment ||
        (*environment != "development" && *environment != "production") ||
        (!platform::isAbsentOrNull(proof) && !isSecret(proof)))
        co_return statusAnswer("invalid");
    // A secret already registered replaces its own entry and adds none, so it can be renewed when
    // the list is full.
    if (m_registrations.size() >= maxRegistrations && find(secret) == m_registrations.end())
        co_return statusAnswer("limited");
    // Read before the service is called, to be compared with the value afterwards.
    const std::optional<std::string> deviceId = authorizationId(clientId);
    if (!deviceId || deviceId->empty())
        co_return statusAnswer("invalid");

    // The service comes first here, and the registration is kept only if it answers "ready". Any
    // other status goes back to the phone with nothing stored.
    auto configuring = m_transport("configure", configureBody(query));
    const json::object answer = co_await std::move(configuring);
    const json::object reply = serviceAnswer(answer);
    if (!hasText(reply, "status", "ready"))
        co_return reply;
    // The phone may have been revoked or re-paired while the service answered.
    if (!m_isClientAuthorized(clientId) || authorizationId(clientId) != deviceId) {
        // The service has just accepted the secret, so that is undone before the phone is refused.
        auto revoking = m_transport("revoke", secretBody(secret));
        co_await std::move(revoking);
        co_return statusAnswer("invalid");
    }
    json::object record;
    record["secret"] = secret;
    record["clientId"] = clientId;
    record["deviceAuthorizationId"] = *deviceId;
    record["completion"] = isTrue(query, "completion");
    record["action"] = isTrue(query, "action");
    record["failure"] = isTrue(query, "failure");
    // Counted from now at each successful configure, so a phone that registers again in time does
    // not expire.
    record["expiresAt"] = nowMs() + m_options.registrationLife.count();
    // The secret is protected once, here; later saves write the same protected text again.
    Registration registration{secret, std::move(record), protectSecret(secret)};
    // Looked up afresh, because an iterator from before the service call might no longer be valid.
    if (auto existing = find(secret); existing != m_registrations.end())
        *existing = std::move(registration);
    else
        m_registrations.push_back(std::move(registration));
    auto saving = save();
    co_await std::move(saving);
    co_return reply;
}

QCoro::Task<> PushNotifications::sendNow(std::string agentId, std::string reason,
                                         std::string serverId) {
    // An unknown reason or a malformed id ends the call before the file is loaded, without a log
    // entry.
    const std::optional<std::string_view> member = memberForReason(reason);
    if (!member || !isPushId(serverId) || !isPushId(agentId))
        co_return;
    try {
        auto loading = load();
        co_await std::move(loading);
        bool changed = false;
        // The loop runs over copied secrets because it waits for the service in each round, and
        // erasing from the vector invalidates iterators into it.
        std::vector<std::string> secrets;
        for (const auto& registration : m_registrations)
            secrets.push_back(registration.secret);
        for (const auto& secret : secrets) {
            // Asked in each round, since close can be called while the service is answering.
            if (m_closed)
                co_return;
            auto registration = find(secret);
            if (registration == m_registrations.end())
                continue;
            // A record without a whole-number `expiresAt` counts as 0 and is therefore expired.
            // One that expires at exactly this millisecond is expired too.
            const std::int64_t expiresAt =
                platform::jsonInteger(registration->record, "expiresAt").value_or(0);
            if (expiresAt <= nowMs()) {
                m_registrations.erase(registration);
                changed = true;
                continue;
            }
            // The registration is only passed over, not removed: the phone may want other kinds of
            // push.
            if (!isTrue(registration->record, *member) || !isStillAuthorized(registration->record))
                continue;
            auto sending = m_transport("send", sendBody(secret, reason, serverId, agentId));
            const json::object answer = co_await std::move(sending);
            // The service no longer knows this secret, so further pushes to it would be pointless.
            if (hasText(answer, "status", "unregistered")) {
                if (auto gone = find(secret); gone != m_registrations.end()) {
                    m_registrations.erase(gone);
                    changed = true;
                }
            }
        }
        // One save covers all removals of the round, and a round without any leaves the file
        // alone.
        if (changed) {
            auto saving = save();
            co_await std::move(saving);
        }
    } catch (const std::exception& error) {
        qCWarning(pushLog) << "push notifications were not sent:" << error.what();
    }
}

// Failures of the load or the save reach the caller here, unlike in configureNow and sendNow, so a
// revocation that was not stored does not pass for done.
QCoro::Task<> PushNotifications::revokeClientNow(std::string clientId, std::string deviceId) {
    auto loading = load();
    co_await std::move(loading);
    // Collected while erasing, because the service has to be given the secrets after the
    // registrations are gone.
    std::vector<std::string> removed;
    std::erase_if(m_registrations, [&](const Registration& registration) {
        const json::object& record = registration.record;
        const json::value* device = record.if_contains("deviceAuthorizationId");
        // A record without a device authorization cannot be told apart by device, so the client id
        // alone is enough to remove it. A record with another device's authorization stays.
        const bool matches = hasText(record, "clientId", clientId) &&
                             (platform::isAbsentOrNull(device) ||
                              hasText(record, "deviceAuthorizationId", deviceId));
        if (matches)
            removed.push_back(registration.secret);
        return matches;
    });
    if (removed.empty())
        co_return;
    // Stored before the service hears of it, so that a failing service cannot bring the
    // registrations back at the next start.
    auto saving = save();
    co_await std::move(saving);
    for (const auto& secret : removed) {
        // Caught for each secret, so one failure does not keep the others from being revoked.
        try {
            auto revoking = m_transport("revoke", secretBody(secret));
            co_await std::move(revoking);
        } catch (const std::exception&) {
            // The registration is gone here; the service forgets it on its own in time.
        }
    }
}

// Has to come before any change or save: save writes the whole list, so without a load it would
// replace the file's records by the few in memory.
QCoro::Task<> PushNotifications::load() {
    const platform::Future<void> loaded = m_load.run([this] { return loadNow(); });
    co_await loaded;
}

QCoro::Task<> PushNotifications::loadNow() {
    try {
        if (!QDir().mkpath(m_dataFolder))
            failStorage("the data folder cannot be made");
        // Nothing saves before the load, so every temporary file there is an earlier run's.
        removeTemporaryFiles();
        const QString path = join(m_dataFolder, fileName);
        // No file means no registrations yet and is a successful load of an empty list.
        if (platform::hostFileSystem().entryType(path) == platform::EntryType::missing)
            co_return;
        auto verifying = files::verifyPrivatePath(m_dataFolder, path, true);
        const QString proven = co_await std::move(verifying);
        // Opens the path the verification returned, not the one it was given.
        QFile file(proven);
        if (!file.open(QIODevice::ReadOnly))
            failStorage("the registrations cannot be read");
        // One byte more than allowed is asked for: a file of exactly maxFileBytes passes, and a
        // longer one shows itself without being read whole.
        const QByteArray bytes = file.read(maxFileBytes + 1);
        if (bytes.size() > maxFileBytes)
            failStorage("the registrations file is too large");
        json::value parsed;
        try {
            parsed = platform::parseJson(
                std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                {.maxBytes = static_cast<std::size_t>(maxFileBytes), .maxDepth = 64});
        } catch (const platform::JsonParseError& error) {
            failStorage(std::string("the registrations file is no JSON: ") + error.what());
        }
        const json::object* object = parsed.if_object();
        const json::array* records = object ? platform::jsonArray(*object, "records") : nullptr;
        // A missing version compares unequal to 1 and fails as well.
        if (!records || platform::jsonInteger(*object, "version") != 1)
            failStorage("the registrations file has another form");
        readRecords(*records);
    } catch (const std::exception& error) {
        // Nothing read is kept, and the failure stays with the load.
        m_registrations.clear();
        qCWarning(pushLog) << "the push registrations cannot be loaded:" << error.what();
        throw;
    }
}

// Turns the file's records into registrations. A record that cannot be read costs only itself,
// while too many records fail the whole load.
void PushNotifications::readRecords(const json::array& records) {
    const std::int64_t now = nowMs();
    // Each record that cannot be read is named, with why, before the next save drops it.
    std::size_t skipped = 0;
    const auto skip = [&](std::size_t position, const std::string& why) {
        constexpr std::size_t namedAtMost = 16;
        // With 20 unreadable records, 16 get a line of their own and the closing line counts all
        // 20.
        if (++skipped <= namedAtMost)
            qCWarning(pushLog).nospace()
                << "skipping record " << position << " of " << records.size() << " in "
                << fileName.data() << ": " << why.c_str() << "; the next save leaves it out";
    };
    std::size_t position = 0;
    for (const auto& element : records) {
        // Counted from 1 and before any test, so the number in the log is the record's place in
        // the file.
        ++position;
        const json::object* record = element.if_object();
        if (!record) {
            skip(position, "it is no object");
            continue;
        }
        const json::string* sealed = platform::jsonString(*record, "protectedSecret");
        const std::optional<std::int64_t> expiresAt = platform::jsonInteger(*record, "expiresAt");
        if (!sealed) {
            skip(position, "its protectedSecret is missing or no text");
            continue;
        }
        if (!platform::jsonString(*record, "clientId")) {
            skip(position, "its clientId is missing or no text");
            continue;
        }
        if (!expiresAt) {
            skip(position, "its expiresAt is missing or no whole number");
            continue;
        }
        // Expiry is the normal end of a registration, so it is neither logged nor counted as
        // skipped.
        if (*expiresAt <= now)
            continue;
        std::string secret;
        try {
            secret = platform::unprotectForCurrentUser(platform::base64Decode(*sealed));
        } catch (const std::exception& error) {
            skip(position, std::string("its protectedSecret cannot be opened: ") + error.what());
            continue;
        }
        // Opening the text proves nothing about its content, and find as well as the service calls
        // rely on this form.
        if (!isLowerHex(secret, 64, 64)) {
            skip(position, "its protectedSecret holds no secret of 64 hexadecimal digits");
            continue;
        }
        // When a secret occurs twice, the later record replaces the earlier one in its place and
        // does not count towards the limit. Beyond the limit the load fails, which leaves the file
        // as it is; skipping the surplus would let the next save drop it.
        auto existing = find(secret);
        if (existing == m_registrations.end() && m_registrations.size() >= maxRegistrations)
            failStorage("the registrations file holds too many records");
        json::object plain;
        plain.reserve(record->size());
        // Members this code does not know are kept and written back by the next save. A plain
        // `secret` in the file is ignored, as the opened one takes that name.
        for (const auto& member : *record) {
            if (member.key() == "protectedSecret")
                plain.emplace("secret", secret);
            else if (member.key() != "secret")
                plain.emplace(member.key(), member.value());
        }
        // The protected text is kept as read, so a save need not protect the secret again.
        Registration registration{secret, std::move(plain), std::string(*sealed)};
        if (existing != m_registrations.end())
            *existing = std::move(registration);
        else
            m_registrations.push_back(std::move(registration));
    }
    if (skipped > 0)
        qCWarning(pushLog).nospace() << "skipped " << skipped << " of " << records.size()
                                     << " records in " << fileName.data() << " that cannot be read";
}

void PushNotifications::removeTemporaryFiles() const {
    const platform::FileSystem& fileSystem = platform::hostFileSystem();
    try {
        const QString folder = fileSystem.canonicalPath(m_dataFolder);
        for (const platform::FolderEntry& entry : fileSystem.listFolder(folder)) {
            // Only regular files with the exact name pattern are touched; folders and everything
            // else in the data folder stay.
            if (entry.type != platform::EntryType::file || !isTemporaryName(entry.name))
                continue;
            const QString path = folder + u'/' + entry.name;
            // A file that cannot be removed is left without a message, as it does not stand in the
            // way: each save picks a new name.
            if (QFile::remove(path))
                qCInfo(pushLog).nospace() << "removed " << path << ", left by a save of "
                                          << fileName.data() << " that was cut off";
        }
    } catch (const platform::FileSystemError& error) {
        // The load that follows meets the folder's fault itself.
        qCWarning(pushLog) << "the data folder cannot be cleared of temporary files:"
                           << error.what();
    }
}

// Writes the list to a new file and renames that over the old one, so a save that is cut off
// leaves the previous registrations whole.
QCoro::Task<> PushNotifications::save() {
    const platform::FileSystem& fileSystem = platform::hostFileSystem();
    const QString folder = fileSystem.canonicalPath(m_dataFolder);
    const QString target = join(folder, fileName);
    // A file already there is verified before it is replaced; if that fails, nothing has been
    // written yet.
    if (fileSystem.entryType(target) != platform::EntryType::missing) {
        auto verifying = files::verifyPrivatePath(folder, target, true);
        co_await std::move(verifying);
    }
    std::vector<json::object> records;
    records.reserve(m_registrations.size());
    for (const auto& registration : m_registrations)
        records.push_back(storedRecord(registration.record, registration.protectedSecret));
    const QByteArray text = QByteArray::fromStdString(fileText(records));

    // In the same folder as the target, so the rename stays within one file system and need not
    // copy.
    QString temporary = folder + u'/';
    temporary += temporaryPrefix;
    temporary += files::newUuid();
    temporary += temporarySuffix;
    QFile file(temporary);
    // NewOnly refuses a name that exists, and the permissions are given at creation, so there is
    // no moment at which others could read the file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        failStorage("the registrations cannot be written");
    // Held until the temporary file has been cleared away, and thrown again after that.
    std::exception_ptr failure;
    try {
        // Writes are buffered, so a full disk may show only in the flush; without that test a
        // short file could replace a good one.
        if (file.write(text) != text.size() || !file.flush())
            failStorage("the registrations cannot be written");
        // Closed ahead of the rename, since Windows can refuse to move a file that is open.
        file.close();
        auto verifying = files::verifyPrivatePath(folder, temporary, true);
        co_await std::move(verifying);
        std::filesystem::rename(std::filesystem::path(temporary.toStdU16String()),
                                std::filesystem::path(target.toStdU16String()));
    } catch (...) {
        failure = std::current_exception();
    }
    // Needed when the write failed before the close above; closing a second time does nothing.
    file.close();
    // After a successful rename the temporary name no longer exists, so this removes only what a
    // failed save left.
    if (QFile::exists(temporary))
        QFile::remove(temporary);
    if (failure) {
        qCWarning(pushLog) << "the push registrations cannot be saved";
        std::rethrow_exception(failure);
    }
}

// Only changes the list in memory and tells whether anything went; the caller has to save.
bool PushNotifications::removeExpired() {
    const std::int64_t now = nowMs();
    return std::erase_if(m_registrations, [now](const Registration& registration) {
               return platform::jsonInteger(registration.record, "expiresAt").value_or(0) <= now;
           }) > 0;
}

// Stricter than the match in revokeClientNow: a record without a device authorization gets no
// pushes at all. A client paired again under a new authorization gets none through its old record
// either.
bool PushNotifications::isStillAuthorized(const json::object& record) const {
    const json::string* clientId = platform::jsonString(record, "clientId");
    const json::string* deviceId = platform::jsonString(record, "deviceAuthorizationId");
    if (!clientId || !deviceId)
        return false;
    const std::string client(*clientId);
    if (!m_isClientAuthorized(client))
        return false;
    // An empty authorization counts as none, so it cannot match an empty one in the record.
    const std::optional<std::string> current = authorizationId(client);
    return current && !current->empty() && *current == *deviceId;
}

std::optional<std::string> PushNotifications::authorizationId(const std::string& clientId) const {
    return m_authorizationIdForClient(clientId);
}

// The iterator holds only until the list next changes, so callers search again after each wait. An
// unknown secret gives end().
std::vector<PushNotifications::Registration>::iterator
PushNotifications::find(std::string_view secret) {
    return std::find_if(
        m_registrations.begin(), m_registrations.end(),
        [secret](const Registration& registration) { return registration.secret == secret; });
}

std::int64_t PushNotifications::nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               m_options.clock().time_since_epoch())
        .count();
}

} // namespace tolvane::extensions::push
