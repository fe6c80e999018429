#pragma once

#include "platform/async/serial_chain.h"
#include "platform/errors.h"
#include "platform/json.h"

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::host {

// Times of the registry: whole milliseconds since the epoch.
using DeviceTime = std::chrono::sys_time<std::chrono::milliseconds>;

// A refusal of the registry; its code reaches the phone as the reason of `connection.revoked`.
// Its text is "DeviceAccessException(<code>)".
class DeviceAccessException : public platform::CodedError {
public:
    explicit DeviceAccessException(std::string code);
};

namespace device_access_codes {
inline constexpr std::string_view registryInvalid = "device_registry_invalid";
inline constexpr std::string_view registryFull = "device_registry_full";
inline constexpr std::string_view pairingOfferExpired = "pairing_offer_expired";
inline constexpr std::string_view deviceRevoked = "device_revoked";
inline constexpr std::string_view authorizationRequired = "device_authorization_required";
} // namespace device_access_codes

// The registry's answer to a hello. `connectionToken` is set only when the hello paired a new
// device: it is handed to the phone once and never kept.
struct DeviceAuthorization {
    std::uint64_t issuer = 0;
    std::string deviceId;
    std::string clientId;
    std::string tokenHash;
    std::optional<std::string> connectionToken;
};

// A record as others may see it.
struct RegisteredDevice {
    std::string deviceId;
    std::int64_t number = 0;
    std::optional<std::string> platform;
    DeviceTime pairedAt{};
    DeviceTime lastConnectedAt{};
};

// One row of the device-management screen.
struct DesktopDevice {
    std::string deviceId;
    std::int64_t number = 0;
    std::optional<std::string> platform;
    DeviceTime lastConnectedAt{};
    bool connected = false;

    static DesktopDevice from(const RegisteredDevice& device, bool connected);
};

// The known phone and desktop platforms; any other is recorded as none.
bool isKnownDevicePlatform(std::string_view platform);

// 1 to 256 bytes of UTF-8 without code points below 32 or equal to 127.
bool isValidClientId(std::string_view clientId);

// SHA-256 of the token's UTF-8 bytes as 64 lower-case hexadecimal digits.
std::string connectionTokenHash(std::string_view connectionToken);

// The paired devices and the offer's pairing token. It keeps only the SHA-256 of each connection
// token, never the token, and logs no token, hash or pairing code. Every state change is saved
// through the save callback before it takes effect; `authorize`, `revokeDevice` and
// `refreshPairing` run one at a time, and a failed one fails only its own caller. Readers see the
// state as of the last completed change. Keep it in a shared_ptr: pending operations hold it.
class DeviceAccessRegistry : public std::enable_shared_from_this<DeviceAccessRegistry> {
public:
    // Persists one snapshot; completes only once it is stored, fails when it is not.
    using SaveCallback = std::function<QCoro::Task<void>(platform::json::object snapshot)>;
    using ChangeListener = std::function<void()>;
    using Clock = std::function<DeviceTime()>;

    static constexpr std::size_t maxRecords = 4096;
    static constexpr std::int64_t maxTime = 253'402'300'799'999;
    // Device numbers stay exact in a double, as a phone's JSON reads them.
    static constexpr std::int64_t maxNumber = 9'007'199'254'740'991;

    struct Options {
        // The current time; the system clock when empty.
        Clock now;
    };

    // Without a stored object: a fresh registry, saved before it is returned (a failing save
    // fails the call). With one: the registry it holds, or DeviceAccessException
    // "device_registry_invalid" when it breaks any rule of the stored format.
    static QCoro::Task<std::shared_ptr<DeviceAccessRegistry>>
    open(SaveCallback save, std::optional<platform::json::value> stored, Options options = {});

    // Pairs (pairing token) or reconnects (connection token) a phone. Throws DeviceAccessException
    // with "device_authorization_required", "pairing_offer_expired", "device_revoked" or
    // "device_registry_full", and passes on a failed save. A pairing that finds the registry
    // full forgets its oldest revoked records to make room; it is refused only when every
    // record is in use.
    QCoro::Task<DeviceAuthorization> authorize(std::string clientId,
                                               std::optional<std::string> connectionToken,
                                               std::optional<std::string> pairingToken,
                                               std::optional<std::string> devicePlatform);

    // False when no such device exists or it is already revoked. The device is refused at once,
    // before the save; when the save fails the call fails and the device stays refused until
    // restart while its stored record is unchanged. A revocation also renews the pairing token,
    // in the same save: the old offer pairs no more.
    QCoro::Task<bool> revokeDevice(std::string deviceId);

    // A fresh pairing token; earlier devices are unaffected, the old token pairs no more.
    QCoro::Task<void> refreshPairing();

    // Records that are not revoked, in pairing order (one being revoked is still listed).
    std::vector<RegisteredDevice> devices() const;
    std::optional<std::string> clientIdForDevice(std::string_view deviceId) const;
    // The device id of the first record of that client that is neither revoked nor being revoked.
    std::optional<std::string> authorizationIdForClient(std::string_view clientId) const;
    bool isClientAuthorized(std::string_view clientId) const;
    // Whether an authorization this registry issued still holds; checked on every frame.
    bool isAuthorized(const DeviceAuthorization& authorization) const;

    // The offer's current pairing token (a secret: for the pairing link only).
    const std::string& pairingToken() const { return m_pairingToken; }

    // The listener called after every change; its errors are swallowed. Each installation gets a
    // new ticket, so that a wrapper can tell whether its own listener is still the current one.
    const ChangeListener& changeListener() const { return m_changeListener; }
    std::uint64_t setChangeListener(ChangeListener listener);
    std::uint64_t changeListenerTicket() const { return m_listenerTicket; }

    DeviceAccessRegistry(const DeviceAccessRegistry&) = delete;
    DeviceAccessRegistry& operator=(const DeviceAccessRegistry&) = delete;

private:
    struct StoredDevice {
        std::string deviceId;
        std::string clientId;
        std::string tokenHash;
        std::int64_t number = 0;
        std::optional<std::string> platform;
        std::int64_t pairedAt = 0;
        std::int64_t lastConnectedAt = 0;
        bool revoked = false;
    };
    using Records = std::vector<StoredDevice>;
    // The device as its connection knows it; the connection token is a pairing's alone.
    DeviceAuthorization authorizationOf(const StoredDevice& device) const;

    struct PrivateTag {};

public:
    DeviceAccessRegistry(PrivateTag, SaveCallback save, Options options, Records records,
                         std::string pairingToken, std::int64_t nextNumber);

private:
    static Records readStored(const platform::json::value& stored, std::string& pairingToken,
                              std::int64_t& nextNumber);
    static platform::json::object snapshot(const Records& records, const std::string& pairingToken,
                                           std::int64_t nextNumber);

    QCoro::Task<DeviceAuthorization> authorizeNow(std::string clientId,
                                                  std::optional<std::string> connectionToken,
                                                  std::optional<std::string> pairingToken,
                                                  std::optional<std::string> devicePlatform);
    QCoro::Task<DeviceAuthorization>
    pair(std::string clientId, std::optional<std::string> devicePlatform, std::int64_t now);
    QCoro::Task<DeviceAuthorization> reconnect(std::string clientId, std::string connectionToken,
                                               std::optional<std::string> devicePlatform,
                                               std::int64_t now);
    QCoro::Task<bool> revokeNow(std::string deviceId);
    // Drops the oldest revoked records until one more fits; answers how many went.
    static std::size_t makeRoom(Records& records);
    QCoro::Task<void> commit(Records records, std::int64_t nextNumber, std::string pairingToken);

    std::int64_t nowMillis() const;
    void notifyChange();
    const StoredDevice* find(std::string_view deviceId) const;
    void rebuildIndex();

    SaveCallback m_save;
    Options m_options;
    Records m_records;
    std::map<std::string, std::size_t, std::less<>> m_index;
    std::set<std::string, std::less<>> m_revoking;
    platform::SerialChain m_chain;
    std::string m_pairingToken;
    std::int64_t m_nextNumber = 1;
    ChangeListener m_changeListener;
    std::uint64_t m_listenerTicket = 0;
    std::uint64_t m_id;
};

} // namespace tolvane::host
