#pragma once

#include "platform/async/broadcast_stream.h"
#include "platform/async/shared_task.h"
#include "platform/json.h"
#include "tolvane/extensions/event_plans.h"
#include "tolvane/extensions/images/cloud_images.h"
#include "tolvane/extensions/notification_plan.h"
#include "tolvane/extensions/push/push_notifications.h"
#include "tolvane/extensions/uploads/upload_store.h"

#include <QCoroTask>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::session {
class SessionService;
}

namespace tolvane::extensions {

// What tests set; the defaults are the production values.
struct RuntimeExtensionsOptions {
    // The push API (its origin, the trust of its certificate, time limits) and the clock of the
    // registrations and of the phones' presence.
    push::PushNotificationsOptions push;
    uploads::UploadStoreOptions uploads;
    // The web images' port, resolver and trust; the object-storage upload host and its trust;
    // the pending images' lifetime and limits.
    images::CloudImagesOptions images;
};

// What the runtime builds the extensions over, in the order it hands them over.
struct RuntimeExtensionsWiring {
    // The device registry's answers for a client: its device authorization id, and whether it
    // is authorized now.
    push::PushNotifications::AuthorizationIdForClient authorizationIdForClient;
    // The runtime's data folder: the uploads and the push registrations live under it.
    QString dataFolder;
    push::PushNotifications::IsClientAuthorized isClientAuthorized;
    // Further folders images may be served from (the legacy relay folder).
    std::vector<QString> extraImageFolders;
    // The desktop's server id, sent with every push; empty sends none.
    std::string serverId;
    // Started; it outlives the extensions' use of it (the runtime closes it after them).
    session::SessionService& service;
};

// The hub of the runtime extensions: it answers the session requests and provider requests the
// session service leaves to it, takes the phones' binary upload frames, decides for each
// attention event which phone shows the notice and whether a push goes out, forgets a phone's
// state when its last connection closes, and shuts the extensions down. It owns the upload store
// and the push registrations with the phones' presence.
//
// Built after the session service started and before the relay host exists, so that its event
// listener sees each event before the host passes it through `transformEvent`. Lives on the loop
// in the shared_ptr `create` gives; await `close` before dropping it. After close, `handle`
// fails every request with "runtime_closed", no push goes out, and `transformEvent` still copies
// attention events, with `shouldNotify` false; the upload store and the push registrations keep
// their own closed-state rules for the other calls.
class RuntimeExtensions : public std::enable_shared_from_this<RuntimeExtensions> {
public:
    using Map = platform::json::object;

    // Subscribes to the service's events; reads nothing from disk.
    static std::shared_ptr<RuntimeExtensions> create(RuntimeExtensionsWiring wiring,
                                                     RuntimeExtensionsOptions options = {});
    ~RuntimeExtensions();
    RuntimeExtensions(const RuntimeExtensions&) = delete;
    RuntimeExtensions& operator=(const RuntimeExtensions&) = delete;

    // One request of a type the session service does not serve: "file.upload.request" ({pending:
    // true} once the upload store took the begin; "invalid_attachment" for a request id that is
    // not text, and the begin's own codes), "client_heartbeat" ({}), and
    // "file_explorer_request" (a workspace file, {file: null, error: "file_unavailable"} for
    // every failure), and "fetch_recent_provider_sessions_request" for the first listed of the
    // providers "pelvaro-speech-vocabulary" ({vocabularyVersion: 1, terms}; on failure also
    // vocabularyError "speech_workspace_unavailable"), "pelvaro-images" ({imageVersion: 1, ...}
    // of the image service; imageError "invalid_image" for a query that cannot be read) and
    // "pelvaro-apns" ({pushVersion: 1, status, enrollment?}; status "invalid" for a query that
    // cannot be read). A query must be a JSON object text of at most 8,192, 25,165,824 and
    // 4,096 UTF-16 code units. None for every other type, for `providers` that is not a list or
    // names no provider served here. Throws ExtensionException "runtime_closed" after close.
    QCoro::Task<std::optional<Map>> handle(std::string type, Map message, std::string clientId);

    // One decrypted binary upload frame: the upload store's reply, or none. Throws
    // uploads::UploadFrameError for a frame that breaks the layout (the peer then closes that
    // phone's connection).
    QCoro::Task<std::optional<Map>> handleBinary(std::string frame, std::string clientId);

    // The copy of an event for one client's connections: none for events other than
    // "agent_attention_required" (they go out as they are); for those a copy whose payload
    // carries `shouldNotify`, true for the one client the event's plan chose.
    std::optional<Map> transformEvent(const Map& event, const std::string& clientId);

    // A client's last connection closed: forgets its presence, its pending images and its
    // timeline subscriptions, then cancels and removes its open uploads. Its push registrations
    // stay.
    QCoro::Task<void> closeClient(std::string clientId);

    // The full descriptors of a message's attachments (the upload store's check); the agent id
    // is not used.
    QCoro::Task<platform::json::array> validateAttachments(std::string clientId,
                                                           std::string agentId,
                                                           platform::json::array attachments);

    // Deletes the client's finished uploads that an accepted message carried. Never fails.
    QCoro::Task<void> releaseAttachments(std::string clientId, platform::json::array attachments);

    // A device was revoked: removes its client's push registrations here and at the push API.
    // Fails when the registrations cannot be loaded or saved.
    QCoro::Task<void> revokeClient(std::string clientId, std::string deviceId);

    // Once: stops listening to events, drops the pending images (uploads in flight finish on
    // their own), closes the upload store, then the push registrations
    // (each runs even when the one before failed; the first failure is rethrown).
    QCoro::Task<void> close();

    // The plan for an attention event of the agent: push wanted exactly for the reasons
    // "finished", "permission" and "error".
    NotificationPlan notificationPlan(const std::string& agentId, const std::string& reason) const;

    bool closed() const { return m_closed; }

    struct PrivateTag {};
    RuntimeExtensions(PrivateTag, RuntimeExtensionsWiring wiring, RuntimeExtensionsOptions options);

private:
    void onEvent(const std::shared_ptr<const Map>& event);
    QCoro::Task<std::optional<Map>> beginUpload(Map message, std::string clientId);
    QCoro::Task<std::optional<Map>> providerRequest(Map message, std::string clientId);
    QCoro::Task<Map> configurePush(Map message, std::string clientId, std::size_t queryLimit);
    QCoro::Task<Map> describeOrUpload(Map message, std::string clientId, std::size_t queryLimit);
    QCoro::Task<std::shared_ptr<images::ImageContext>> imageContext(std::string agentId);
    // In runtime_extensions_workspace.cpp.
    QCoro::Task<Map> readWorkspaceFile(Map message);
    QCoro::Task<Map> serveWorkspaceFile(Map message);
    QCoro::Task<QString> speechWorkspace(Map query, std::string clientId);
    QCoro::Task<Map> speechVocabulary(Map message, std::string clientId, std::size_t queryLimit);
    QCoro::Task<void> runClose();

    session::SessionService& m_service;
    std::string m_serverId;
    std::shared_ptr<uploads::UploadStore> m_uploads;
    std::unique_ptr<push::PushNotifications> m_push;
    std::unique_ptr<images::CloudImages> m_images;
    platform::Subscription m_subscription;
    EventPlans m_plans;
    platform::Memo<void> m_closing;
    bool m_closed = false;
};

} // namespace tolvane::extensions
