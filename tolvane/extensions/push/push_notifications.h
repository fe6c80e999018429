#pragma once

#include "platform/async/serial_chain.h"
#include "platform/async/shared_task.h"
#include "tolvane/extensions/notification_plan.h"
#include "tolvane/extensions/push/presence_records.h"
#include "tolvane/extensions/push/push_transport.h"

#include <QCoroTask>
#include <QString>

#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::extensions::push {

struct PushNotificationsOptions {
    // The push API; none: a PushTransport over `transportOptions`.
    PushTransportCall transport;
    PushTransportOptions transportOptions;
    // The current time; none: the system clock.
    std::function<std::chrono::system_clock::time_point()> clock;
    // How long a confirmed registration is used.
    std::chrono::milliseconds registrationLife = std::chrono::hours(48);
};

// The phones' push registrations, kept in "push-subscriptions.json" of the data folder and
// forwarded to the push API.
//
// The file is {"version": 1, "records": [...]}, each record {"protectedSecret", "clientId",
// "deviceAuthorizationId", "completion", "action", "failure", "expiresAt"}: the registration
// secret is a bearer credential, so the file holds it only as base64 of
// platform::protectForCurrentUser's bytes, in the place of the plain "secret" member. In memory
// a record holds the plain "secret" there, and the secret is its key. A record that does not
// unprotect to 64 lower-case hexadecimal digits is skipped at load like any malformed one; the
// log names each skipped record by its place and says why (an expired one is dropped quietly).
// The load first removes the temporary files of saves cut off before their rename.
//
// configure, send and revokeClient run one after another on one serial chain, in call order.
// The registrations are read at the first of them; a failed load stays failed: configure then
// answers "unavailable", send does nothing and revokeClient fails. A failed save leaves the file
// as it was. The object must outlive its operations: close waits for them.
class PushNotifications {
public:
    using AuthorizationIdForClient =
        std::function<std::optional<std::string>(std::string_view clientId)>;
    using IsClientAuthorized = std::function<bool(std::string_view clientId)>;

    static constexpr qint64 maxFileBytes = 1'048'576;
    static constexpr std::size_t maxRegistrations = 4096;
    static constexpr std::string_view fileName = "push-subscriptions.json";

    // Reads nothing.
    PushNotifications(AuthorizationIdForClient authorizationIdForClient, QString dataFolder,
                      IsClientAuthorized isClientAuthorized, PushNotificationsOptions options = {});

    PushNotifications(const PushNotifications&) = delete;
    PushNotifications& operator=(const PushNotifications&) = delete;

    // Registers, renews or removes the registration that the "pelvaro-apns" query names for
    // `clientId`. Answers {status, enrollment?}; never fails: a failure answers "unavailable".
    QCoro::Task<boost::json::object> configure(boost::json::object query, std::string clientId);

    // Asks the push API to notify every authorized registration that opted into `reason`
    // ("finished", "permission", "error"). Never fails.
    QCoro::Task<> send(std::string agentId, std::string reason, std::string serverId);

    // Removes the registrations of `clientId` that carry `deviceId` or no device id, then revokes
    // each at the push API. Fails when the registrations cannot be loaded or saved; the push API's
    // answers are ignored.
    QCoro::Task<> revokeClient(std::string clientId, std::string deviceId);

    // Closes: later configure calls answer "unavailable" and sends stop; waits for the operations
    // queued so far, then forgets the phones' presence.
    QCoro::Task<> close();

    // The phones' presence, kept by PresenceRecords (presence_records.h) with this object's
    // registry check and clock.
    void heartbeat(const std::string& clientId, const boost::json::object& message) {
        m_presence.heartbeat(clientId, message);
    }
    void disconnect(const std::string& clientId) { m_presence.disconnect(clientId); }
    NotificationPlan plan(std::string_view agentId, bool pushWanted) const {
        return m_presence.plan(agentId, pushWanted);
    }

private:
    struct Registration {
        std::string secret;
        // Members in the file's order, with the plain "secret".
        boost::json::object record;
        // Base64 of the protected secret, as the file holds it.
        std::string protectedSecret;
    };

    QCoro::Task<boost::json::object> configureNow(boost::json::object query, std::string clientId);
    QCoro::Task<boost::json::object> configureEnabled(boost::json::object query,
                                                      std::string clientId);
    QCoro::Task<> sendNow(std::string agentId, std::string reason, std::string serverId);
    QCoro::Task<> revokeClientNow(std::string clientId, std::string deviceId);

    QCoro::Task<> load();
    QCoro::Task<> loadNow();
    QCoro::Task<> save();
    void readRecords(const boost::json::array& records);
    // Removes the temporary files of saves that were cut off before their rename.
    void removeTemporaryFiles() const;

    // Removes the expired registrations; true when any was.
    bool removeExpired();
    bool isStillAuthorized(const boost::json::object& record) const;
    std::optional<std::string> authorizationId(const std::string& clientId) const;
    std::vector<Registration>::iterator find(std::string_view secret);
    std::int64_t nowMs() const;

    QString m_dataFolder;
    PushTransportCall m_transport;
    IsClientAuthorized m_isClientAuthorized;
    AuthorizationIdForClient m_authorizationIdForClient;
    PushNotificationsOptions m_options;
    PresenceRecords m_presence;
    std::vector<Registration> m_registrations;
    platform::Memo<> m_load;
    platform::SerialChain m_serial;
    bool m_closed = false;
};

} // namespace tolvane::extensions::push
