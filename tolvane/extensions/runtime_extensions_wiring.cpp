/*
 * Connects the session service, the extensions hub and the desktop host through callbacks. A host
 * request goes to the service first; what the service leaves to the extensions reaches the hub
 * through the handler set here, and the answer returns the same way. Once a sent agent message is
 * accepted, its uploads are released before the answer goes out. Binary frames, client closes and
 * event copies skip the service and go straight to the hub.
 */
#include "tolvane/extensions/runtime_extensions_wiring.h"

namespace tolvane::extensions {

namespace json = platform::json;

namespace {

QCoro::Task<json::object> serveReleasingUploads(session::SessionService& service,
                                                RuntimeExtensions& extensions, std::string type,
                                                json::object message, std::string clientId) {
    // The message is moved into the service below, so its attachments are copied out first. For
    // other request types the list stays empty and nothing is released.
    json::array carried;
    if (type == "send_agent_message_request") {
        if (const json::array* attachments = platform::jsonArray(message, "attachments"))
            carried = *attachments;
    }
    auto handling = service.handle(std::move(type), std::move(message), clientId);
    json::object answer = co_await std::move(handling);
    // A missing "accepted" counts as false, and an exception from the service leaves before this
    // point, so a message that was not taken keeps its uploads.
    if (!carried.empty() && platform::jsonBool(answer, "accepted").value_or(false)) {
        auto releasing = extensions.releaseAttachments(std::move(clientId), std::move(carried));
        co_await std::move(releasing);
    }
    co_return answer;
}

} // namespace

// Both callbacks hold a share of the registry, which therefore lives at least as long as either of
// them. The service is held only by reference and must outlive the wiring.
RuntimeExtensionsWiring wiringOver(session::SessionService& service,
                                   std::shared_ptr<host::DeviceAccessRegistry> registry,
                                   QString dataFolder, std::vector<QString> extraImageFolders,
                                   std::string serverId) {
    return {.authorizationIdForClient =
                [registry](std::string_view clientId) -> std::optional<std::string> {
                return registry->authorizationIdForClient(clientId);
            },
            .dataFolder = std::move(dataFolder),
            .isClientAuthorized =
                [registry](std::string_view clientId) {
                    return registry->isClientAuthorized(clientId);
                },
            .extraImageFolders = std::move(extraImageFolders),
            .serverId = std::move(serverId),
            .service = service};
}

host::DesktopHostHandlers wireExtensions(session::SessionService& service,
                                         RuntimeExtensions& extensions) {
    // The lambdas copy these plain pointers, so they can run after this function returns but keep
    // neither object alive.
    RuntimeExtensions* hub = &extensions;
    session::SessionService* served = &service;
    service.setExtensionHandler(
        [hub](std::string type, json::object message, std::string clientId) {
            return hub->handle(std::move(type), std::move(message), std::move(clientId));
        });
    service.setAttachmentValidator(
        [hub](std::string clientId, std::string agentId, json::array attachments) {
            return hub->validateAttachments(std::move(clientId), std::move(agentId),
                                            std::move(attachments));
        });
    return {.onRequest =
                [served, hub](std::string type, json::object message, std::string clientId) {
                    return serveReleasingUploads(*served, *hub, std::move(type), std::move(message),
                                                 std::move(clientId));
                },
            .onBinaryFrame =
                [hub](std::string frame, std::string clientId) {
                    return hub->handleBinary(std::move(frame), std::move(clientId));
                },
            .onClientClosed =
                [hub](std::string clientId) { return hub->closeClient(std::move(clientId)); },
            .transformEvent =
                [hub](const json::object& event, const std::string& clientId) {
                    return hub->transformEvent(event, clientId);
                }};
}

} // namespace tolvane::extensions
