/*
 * Keeps the paired devices and the current pairing token, and decides which clients may connect.
 * Opening starts an empty registry or checks a stored one. After that authorize, revokeDevice and
 * refreshPairing take turns on one chain, so a change starts from the outcome of the one before. A
 * change is made on a copy of the records and given to commit, which saves it before it replaces
 * the state in memory. The const queries read that state without waiting for the chain, and the
 * authorization checks also refuse devices whose revocation has begun but is not saved yet.
 */
#include "tolvane/host/device_access.h"

#include "marquell/velmora_transport.h"
#include "platform/hashes.h"
#include "platform/random.h"
#include "platform/text.h"

#include <QLoggingCategory>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <stdexcept>

// Never log tokens, token hashes, pairing tokens or codes here: device numbers and platforms only.
Q_LOGGING_CATEGORY(deviceAccessLog, "pelvaro.host.device_access")

namespace tolvane::host {

namespace json = platform::json;
namespace codes = device_access_codes;

namespace {

constexpr std::array<std::string_view, 6> knownPlatforms = {"android", "ios",   "ohos",
                                                            "windows", "macos", "linux"};
// Pairing tokens, connection tokens and device ids are all drawn with this many random bytes.
constexpr std::size_t tokenBytes = 32;

// Ids start at 1 and are not saved. They tell the registry objects of one process apart, so that
// isAuthorized refuses an authorization issued by another one. The counter is atomic, so
// registries made on different threads still get different ids.
std::uint64_t nextRegistryId() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

// Being noreturn, it lets callers use a value right after the check that would have failed,
// without an else branch.
[[noreturn]] void fail(std::string_view code) {
    throw DeviceAccessException(std::string(code));
}

// Says which rule a stored registry broke, without any of its values.
[[noreturn]] void invalid(const char* rule) {
    qCWarning(deviceAccessLog) << "stored device registry refused:" << rule;
    fail(codes::registryInvalid);
}

// Equal-length digests compared in constant time.
bool equalDigests(std::string_view a, std::string_view b) {
    // sodium_memcmp takes one length for both sides, so unequal lengths must be sorted out first.
    if (a.size() != b.size())
        return false;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Texts of any length compared in time that depends on neither: their SHA-256 digests are.
bool equalSecrets(std::string_view a, std::string_view b) {
    return equalDigests(platform::sha256(a), platform::sha256(b));
}

// A SHA-256 digest is 32 bytes, hence 64 hex digits. Uppercase is refused because equalDigests
// compares the text byte by byte, where "AB" and "ab" differ.
bool isLowerHexDigest(std::string_view text) {
    if (text.size() != 64)
        return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// An unknown platform name from a phone counts as no platform and does not stop the connection.
// readStored is stricter and refuses a stored name that is not in the list.
std::optional<std::string> knownPlatform(const std::optional<std::string>& platform) {
    if (platform && isKnownDevicePlatform(*platform))
        return platform;
    return std::nullopt;
}

// The view borrows the JSON string's bytes, so readStored copies what it keeps into strings of its
// own.
std::string_view view(const json::string& text) {
    return {text.data(), text.size()};
}

DeviceTime fromMillis(std::int64_t millis) {
    return DeviceTime(std::chrono::milliseconds(millis));
}

} // namespace

DeviceAccessException::DeviceAccessException(std::string code)
    : platform::CodedError(code, "DeviceAccessException(" + code + ")") {}

// The caller supplies connected, as a registered device does not know whether a peer is open for
// it.
DesktopDevice DesktopDevice::from(const RegisteredDevice& device, bool connected) {
    DesktopDevice row;
    row.deviceId = device.deviceId;
    row.number = device.number;
    row.platform = device.platform;
    row.lastConnectedAt = device.lastConnectedAt;
    row.connected = connected;
    return row;
}

bool isKnownDevicePlatform(std::string_view platform) {
    return std::find(knownPlatforms.begin(), knownPlatforms.end(), platform) !=
           knownPlatforms.end();
}

bool isValidClientId(std::string_view clientId) {
    // The limit counts bytes, not characters: 128 characters of two bytes each fit, 129 do not.
    if (clientId.empty() || clientId.size() > 256 || !platform::isValidUtf8(clientId))
        return false;
    // Below 32 and 127 are single bytes in UTF-8 and never occur inside a longer sequence.
    return std::none_of(clientId.begin(), clientId.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; });
}

// The registry keeps this hash in place of the token. The token itself leaves pair once, inside
// the authorization, and cannot be read back from the store.
std::string connectionTokenHash(std::string_view connectionToken) {
    return platform::sha256Hex(connectionToken);
}

// The tag lets std::make_shared reach the constructor while open stays the way in. Records must
// already satisfy the rules of readStored; the index is built from them as they are.
DeviceAccessRegistry::DeviceAccessRegistry(PrivateTag, SaveCallback save, Options options,
                                           Records records, std::string pairingToken,
                                           std::int64_t nextNumber)
    : m_save(std::move(save))
    , m_options(std::move(options))
    , m_records(std::move(records))
    , m_pairingToken(std::move(pairingToken))
    , m_nextNumber(nextNumber)
    , m_id(nextRegistryId()) {
    rebuildIndex();
}

QCoro::Task<std::shared_ptr<DeviceAccessRegistry>>
DeviceAccessRegistry::open(SaveCallback save, std::optional<json::value> stored, Options options) {
    // This is a coroutine, so the exception reaches the caller when the task is awaited.
    if (!save)
        throw std::invalid_argument("the device registry needs a save callback");
    // With nothing stored, the first state is saved before the registry is returned. If that save
    // fails, opening fails too, and no pairing token is in use that a restart would forget.
    if (!stored) {
        auto registry = std::make_shared<DeviceAccessRegistry>(
            PrivateTag(), std::move(save), std::move(options), Records(),
            platform::randomBase64Url(tokenBytes), 1);
        json::object first = snapshot(registry->m_records, registry->m_pairingToken, 1);
        auto saving = registry->m_save(std::move(first));
        co_await std::move(saving);
        co_return registry;
    }
    std::string pairingToken;
    std::int64_t nextNumber = 0;
    // This must be a statement of its own: it fills pairingToken and nextNumber, which the call
    // below moves and reads, and arguments have no fixed order of evaluation.
    Records records = readStored(*stored, pairingToken, nextNumber);
    co_return std::make_shared<DeviceAccessRegistry>(PrivateTag(), std::move(save),
                                                     std::move(options), std::move(records),
                                                     std::move(pairingToken), nextNumber);
}

// Reads all or nothing: the first broken rule throws, and the two out parameters are written after
// the last device has passed. What it accepts has to match what snapshot writes.
DeviceAccessRegistry::Records DeviceAccessRegistry::readStored(const json::value& stored,
                                                               std::string& pairingToken,
                                                               std::int64_t& nextNumber) {
    const auto* object = stored.if_object();
    if (!object)
        invalid("not an object");
    // A missing version also fails here, because an empty optional differs from 1.
    if (platform::jsonInteger(*object, "version") != 1)
        invalid("version");
    const auto* token = object->if_contains("pairingToken");
    if (!token || !marquell::VelmoraOffer::isValidCredential(*token))
        invalid("pairingToken");
    // Numbers are never reused, so once revoked records have made room for new pairings the
    // next number runs ahead of the record count; every number must still lie below it.
    const auto next = platform::jsonInteger(*object, "nextNumber");
    if (!next || *next < 1 || *next > maxNumber)
        invalid("nextNumber");
    const auto* list = platform::jsonArray(*object, "devices");
    if (!list)
        invalid("devices");
    if (list->size() > maxRecords)
        invalid("too many devices");

    Records records;
    records.reserve(list->size());
    // These sets hold what must not repeat across devices: the id, the number, and the client
    // among devices that are not revoked.
    std::set<std::string, std::less<>> deviceIds;
    std::set<std::string, std::less<>> activeClients;
    std::set<std::int64_t> numbers;
    for (const auto& element : *list) {
        const auto* item = element.if_object();
        if (!item)
            invalid("a device is not an object");
        StoredDevice record;

        const auto* deviceId = item->if_contains("deviceId");
        // Past this check the value is used as a string without asking again.
        if (!deviceId || !marquell::VelmoraOffer::isValidCredential(*deviceId))
            invalid("deviceId");
        record.deviceId = std::string(view(deviceId->get_string()));
        if (!deviceIds.insert(record.deviceId).second)
            invalid("deviceId repeated");

        const auto* clientId = platform::jsonString(*item, "clientId");
        if (!clientId || !isValidClientId(view(*clientId)))
            invalid("clientId");
        record.clientId = std::string(view(*clientId));

        const auto* tokenHash = platform::jsonString(*item, "tokenHash");
        if (!tokenHash || !isLowerHexDigest(view(*tokenHash)))
            invalid("tokenHash");
        record.tokenHash = std::string(view(*tokenHash));

        const auto number = platform::jsonInteger(*item, "number");
        // With nextNumber 5, the numbers 1 to 4 are accepted; a stored 5 would clash with the next
        // pairing.
        if (!number || *number < 1 || *number >= *next)
            invalid("number");
        if (!numbers.insert(*number).second)
            invalid("number repeated");
        record.number = *number;

        const auto* platformValue = item->if_contains("platform");
        // The key must be there, but null is a valid value and means that the platform is unknown.
        if (!platformValue)
            invalid("platform");
        if (!platformValue->is_null()) {
            if (!platformValue->is_string() ||
                !isKnownDevicePlatform(view(platformValue->get_string())))
                invalid("platform");
            record.platform = std::string(view(platformValue->get_string()));
        }

        const auto pairedAt = platform::jsonInteger(*item, "pairedAt");
        if (!pairedAt || *pairedAt < 0 || *pairedAt > maxTime)
            invalid("pairedAt");
        const auto lastConnectedAt = platform::jsonInteger(*item, "lastConnectedAt");
        // A device cannot have connected before it was paired. reconnect keeps this true even when
        // the clock has been set back.
        if (!lastConnectedAt || *lastConnectedAt < *pairedAt || *lastConnectedAt > maxTime)
            invalid("lastConnectedAt");
        record.pairedAt = *pairedAt;
        record.lastConnectedAt = *lastConnectedAt;

        const auto revoked = platform::jsonBool(*item, "revoked");
        if (!revoked)
            invalid("revoked");
        record.revoked = *revoked;
        // A revoked record skips the insert, so one client may have several revoked records beside
        // a single active one. authorizationIdForClient relies on this when it returns the first
        // active match.
        if (!record.revoked && !activeClients.insert(record.clientId).second)
            invalid("two active devices of one client");

        records.push_back(std::move(record));
    }
    pairingToken = std::string(view(token->get_string()));
    nextNumber = *next;
    return records;
}

// Takes the state as arguments instead of reading the members, so that commit can write out a
// state that is not in force yet.
json::object DeviceAccessRegistry::snapshot(const Records& records, const std::string& pairingToken,
                                            std::int64_t nextNumber) {
    json::array devices;
    devices.reserve(records.size());
    for (const auto& record : records) {
        json::object item;
        item["deviceId"] = record.deviceId;
        item["clientId"] = record.clientId;
        item["tokenHash"] = record.tokenHash;
        item["number"] = record.number;
        // Null is written out because readStored refuses a device without the key.
        if (record.platform)
            item["platform"] = *record.platform;
        else
            item["platform"] = nullptr;
        item["pairedAt"] = record.pairedAt;
        item["lastConnectedAt"] = record.lastConnectedAt;
        item["revoked"] = record.revoked;
        devices.push_back(std::move(item));
    }
    json::object object;
    object["version"] = 1;
    object["pairingToken"] = pairingToken;
    object["nextNumber"] = nextNumber;
    object["devices"] = std::move(devices);
    return object;
}

QCoro::Task<DeviceAuthorization>
DeviceAccessRegistry::authorize(std::string clientId, std::optional<std::string> connectionToken,
                                std::optional<std::string> pairingToken,
                                std::optional<std::string> devicePlatform) {
    // The queued work holds the registry, which may otherwise lose its last owner before its turn
    // comes.
    auto self = shared_from_this();
    return m_chain.run([self, clientId = std::move(clientId),
                        connectionToken = std::move(connectionToken),
                        pairingToken = std::move(pairingToken),
                        devicePlatform = std::move(devicePlatform)]() mutable {
        return self->authorizeNow(std::move(clientId), std::move(connectionToken),
                                  std::move(pairingToken), std::move(devicePlatform));
    });
}

QCoro::Task<DeviceAuthorization>
DeviceAccessRegistry::authorizeNow(std::string clientId, std::optional<std::string> connectionToken,
                                   std::optional<std::string> pairingToken,
                                   std::optional<std::string> devicePlatform) {
    // A request must carry exactly one of the two tokens. Both together fail here, neither fails
    // at the end, and the code is the same.
    if (!isValidClientId(clientId) || (connectionToken && pairingToken))
        fail(codes::authorizationRequired);
    devicePlatform = knownPlatform(devicePlatform);
    const std::int64_t now = nowMillis();
    if (pairingToken) {
        // A malformed token and a wrong one get the same answer, so the reply does not say which
        // it was.
        if (!marquell::VelmoraOffer::isValidCredential(*pairingToken) ||
            !equalSecrets(*pairingToken, m_pairingToken))
            fail(codes::pairingOfferExpired);
        auto pairing = pair(std::move(clientId), std::move(devicePlatform), now);
        co_return co_await std::move(pairing);
    }
    if (connectionToken) {
        auto reconnection = reconnect(std::move(clientId), std::move(*connectionToken),
                                      std::move(devicePlatform), now);
        co_return co_await std::move(reconnection);
    }
    fail(codes::authorizationRequired);
}

// Adds a new record for the client and revokes its active one, so a phone that pairs again gets a
// new device id, number and token. Everything happens on a copy: if a check or the save fails, the
// old pairing still holds.
QCoro::Task<DeviceAuthorization>
DeviceAccessRegistry::pair(std::string clientId, std::optional<std::string> devicePlatform,
                           std::int64_t now) {
    Records records = m_records;
    for (auto& record : records)
        if (record.clientId == clientId && !record.revoked)
            record.revoked = true;
    // Runs after the client's old record was marked revoked, so that record can be the one to give
    // way.
    const std::size_t dropped = makeRoom(records);
    // Still full here means that no revoked record was left to drop. Stopping below maxNumber lets
    // the saved next number reach maxNumber at most, which readStored still accepts.
    if (records.size() >= maxRecords || m_nextNumber >= maxNumber)
        fail(codes::registryFull);
    std::string connectionToken = platform::randomBase64Url(tokenBytes);
    std::string deviceId = platform::randomBase64Url(tokenBytes);
    // Ids must be unique, as the index maps one id to one record. Revoked records in the index
    // count as well.
    while (find(deviceId))
        deviceId = platform::randomBase64Url(tokenBytes);
    StoredDevice added;
    added.deviceId = deviceId;
    added.clientId = clientId;
    added.tokenHash = connectionTokenHash(connectionToken);
    added.number = m_nextNumber;
    added.platform = devicePlatform;
    added.pairedAt = now;
    added.lastConnectedAt = now;
    added.revoked = false;

    DeviceAuthorization authorization = authorizationOf(added);
    authorization.connectionToken = std::move(connectionToken);
    // Kept for the log, since added is moved away on the next line.
    const std::int64_t number = added.number;
    records.push_back(std::move(added));

    // The next number goes up in the same save as the new device, so the two cannot part. The
    // pairing token is handed on unchanged, so the same offer can pair another phone.
    auto committing = commit(std::move(records), m_nextNumber + 1, m_pairingToken);
    co_await std::move(committing);
    qCInfo(deviceAccessLog) << "paired device" << number
                            << (devicePlatform ? devicePlatform->c_str() : "(unknown platform)");
    if (dropped > 0)
        qCInfo(deviceAccessLog) << "forgot" << dropped << "revoked devices to make room";
    co_return authorization;
}

std::size_t DeviceAccessRegistry::makeRoom(Records& records) {
    // Revoked records are kept so that their tokens keep getting "device_revoked", but a full
    // registry must not refuse every pairing for good: the oldest of them give way first.
    std::size_t excess = records.size() >= maxRecords ? records.size() - maxRecords + 1 : 0;
    const std::size_t before = records.size();
    // Pairing appends records, so the front holds the oldest pairings. With room for 3 and 3
    // records held, excess is 1 and the first revoked one goes. The count is captured by reference
    // so that copies of the predicate made by the algorithm share it.
    std::erase_if(records, [&excess](const StoredDevice& record) {
        if (excess == 0 || !record.revoked)
            return false;
        --excess;
        return true;
    });
    return before - records.size();
}

// Carries a copy of the token hash, so that isAuthorized can later compare it with the record. The
// plain connection token is left for pair to add.
DeviceAuthorization DeviceAccessRegistry::authorizationOf(const StoredDevice& device) const {
    DeviceAuthorization authorization;
    authorization.issuer = m_id;
    authorization.deviceId = device.deviceId;
    authorization.clientId = device.clientId;
    authorization.tokenHash = device.tokenHash;
    return authorization;
}

QCoro::Task<DeviceAuthorization>
DeviceAccessRegistry::reconnect(std::string clientId, std::string connectionToken,
                                std::optional<std::string> devicePlatform, std::int64_t now) {
    if (!marquell::VelmoraOffer::isValidCredential(connectionToken))
        fail(codes::authorizationRequired);
    const std::string tokenHash = connectionTokenHash(connectionToken);
    std::size_t matches = 0;
    std::size_t matched = 0;
    // The loop goes on after a match, because exactly one record must fit. None or several lead to
    // the same refusal.
    for (std::size_t i = 0; i < m_records.size(); ++i) {
        if (m_records[i].clientId != clientId)
            continue;
        if (equalDigests(m_records[i].tokenHash, tokenHash)) {
            ++matches;
            matched = i;
        }
    }
    if (matches != 1)
        fail(codes::authorizationRequired);
    // Tested after the token matched, so device_revoked goes only to a client that held the
    // device's token. A revocation still being saved counts as done.
    if (m_records[matched].revoked || m_revoking.contains(m_records[matched].deviceId))
        fail(codes::deviceRevoked);

    Records records = m_records;
    auto& record = records[matched];
    // If a device was paired at 5,000 and the clock now reads 3,000, then 5,000 is stored. A time
    // before pairedAt would make readStored refuse the whole registry.
    record.lastConnectedAt = std::max(now, record.pairedAt);
    // A reconnection that names no known platform leaves the stored one in place.
    if (devicePlatform)
        record.platform = devicePlatform;

    const DeviceAuthorization authorization = authorizationOf(record);

    auto committing = commit(std::move(records), m_nextNumber, m_pairingToken);
    co_await std::move(committing);
    co_return authorization;
}

QCoro::Task<bool> DeviceAccessRegistry::revokeDevice(std::string deviceId) {
    auto self = shared_from_this();
    return m_chain.run([self, deviceId = std::move(deviceId)]() mutable {
        return self->revokeNow(std::move(deviceId));
    });
}

QCoro::Task<bool> DeviceAccessRegistry::revokeNow(std::string deviceId) {
    const StoredDevice* existing = find(deviceId);
    // False means that nothing was changed or saved: the id is unknown or the device was revoked
    // before.
    if (!existing || existing->revoked)
        co_return false;
    // Connected peers of the device are cut off before anything is saved.
    m_revoking.insert(deviceId);
    notifyChange();

    Records records = m_records;
    // Looked up in m_index but applied to the copy, which has the same order.
    const auto position = m_index.find(deviceId);
    auto& record = records[position->second];
    record.revoked = true;
    const std::int64_t number = record.number;
    // A revoked phone may have kept the pairing code: the offer is renewed in the same save, so
    // no pairing can slip in between with the old token.
    auto committing =
        commit(std::move(records), m_nextNumber, platform::randomBase64Url(tokenBytes));
    co_await std::move(committing);
    qCInfo(deviceAccessLog) << "revoked device" << number << "and renewed the pairing token";
    co_return true;
}

QCoro::Task<void> DeviceAccessRegistry::refreshPairing() {
    auto self = shared_from_this();
    return m_chain.run([self]() -> QCoro::Task<void> {
        // The records go through unchanged, so paired devices stay connected; only a pairing with
        // the old token now fails.
        auto committing = self->commit(self->m_records, self->m_nextNumber,
                                       platform::randomBase64Url(tokenBytes));
        co_await std::move(committing);
        qCInfo(deviceAccessLog) << "pairing token renewed";
    });
}

// The common end of each change. Saving comes first: if it throws, memory still holds the state
// that was last in force. It must run inside the chain, or a second change could start from the
// old records during the save and undo this one.
QCoro::Task<void> DeviceAccessRegistry::commit(Records records, std::int64_t nextNumber,
                                               std::string pairingToken) {
    json::object state = snapshot(records, pairingToken, nextNumber);
    auto saving = m_save(std::move(state));
    co_await std::move(saving);
    m_records = std::move(records);
    m_nextNumber = nextNumber;
    m_pairingToken = std::move(pairingToken);
    // The index holds positions in the old vector, so it is rebuilt before the listener runs and
    // can ask about a device.
    rebuildIndex();
    notifyChange();
}

std::vector<RegisteredDevice> DeviceAccessRegistry::devices() const {
    std::vector<RegisteredDevice> list;
    for (const auto& record : m_records) {
        // A device whose revocation is still being saved remains in the list until commit has
        // replaced its record.
        if (record.revoked)
            continue;
        RegisteredDevice device;
        device.deviceId = record.deviceId;
        device.number = record.number;
        device.platform = record.platform;
        device.pairedAt = fromMillis(record.pairedAt);
        device.lastConnectedAt = fromMillis(record.lastConnectedAt);
        list.push_back(std::move(device));
    }
    return list;
}

std::optional<std::string>
DeviceAccessRegistry::clientIdForDevice(std::string_view deviceId) const {
    // Revoked records are found as well, so an answer here does not mean that the device may
    // connect.
    if (const auto* record = find(deviceId))
        return record->clientId;
    return std::nullopt;
}

std::optional<std::string>
DeviceAccessRegistry::authorizationIdForClient(std::string_view clientId) const {
    for (const auto& record : m_records)
        if (record.clientId == clientId && !record.revoked && !m_revoking.contains(record.deviceId))
            return record.deviceId;
    return std::nullopt;
}

bool DeviceAccessRegistry::isClientAuthorized(std::string_view clientId) const {
    return authorizationIdForClient(clientId).has_value();
}

// Answers from memory without waiting, so it can be asked for each message. A device dropped by
// makeRoom is no longer found and is refused like a revoked one.
bool DeviceAccessRegistry::isAuthorized(const DeviceAuthorization& authorization) const {
    if (authorization.issuer != m_id)
        return false;
    const auto* record = find(authorization.deviceId);
    if (!record || record->revoked || m_revoking.contains(record->deviceId))
        return false;
    return record->clientId == authorization.clientId &&
           equalDigests(record->tokenHash, authorization.tokenHash);
}

// One listener is held at a time, and a new one replaces the last. The ticket grows by one with
// each call, so a caller can tell its own registration from a later one.
std::uint64_t DeviceAccessRegistry::setChangeListener(ChangeListener listener) {
    m_changeListener = std::move(listener);
    return ++m_listenerTicket;
}

std::int64_t DeviceAccessRegistry::nowMillis() const {
    const DeviceTime now =
        m_options.now
            ? m_options.now()
            : std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    // A clock outside the stored range would write a registry that the next start refuses,
    // losing every pairing; keep times inside it.
    return std::clamp<std::int64_t>(now.time_since_epoch().count(), 0, maxTime);
}

void DeviceAccessRegistry::notifyChange() {
    if (!m_changeListener)
        return;
    // Called through a copy: the listener may replace itself.
    const ChangeListener listener = m_changeListener;
    // A failing listener must not stop the work around it: revokeNow calls this before its save,
    // and commit after the new state is already stored.
    try {
        listener();
    } catch (...) {
        qCWarning(deviceAccessLog) << "device change listener failed";
    }
}

const DeviceAccessRegistry::StoredDevice*
DeviceAccessRegistry::find(std::string_view deviceId) const {
    const auto position = m_index.find(deviceId);
    // The pointer leads into m_records and is good until commit replaces that vector, so it must
    // not be kept across a wait for a save.
    return position == m_index.end() ? nullptr : &m_records[position->second];
}

// Must follow each replacement of m_records, since the positions are valid for that one vector
// only.
void DeviceAccessRegistry::rebuildIndex() {
    m_index.clear();
    for (std::size_t i = 0; i < m_records.size(); ++i)
        m_index.emplace(m_records[i].deviceId, i);
}

} // namespace tolvane::host
