#pragma once

#include <string_view>

// What this program calls of the maker's service and of the object-storage service: paths, query
// names and fixed values. Hosts, ports and schemes are settings (service_endpoints.h).
namespace marquell::service {

// The default service host: relay, offer-link origin, push API and update manifest.
inline constexpr std::string_view defaultServiceHost = "service.tarnhollow.com";
inline constexpr int securePort = 443;

// Relay: the control WebSocket and one WebSocket per phone connection.
inline constexpr std::string_view relayPath = "/ws";
inline constexpr std::string_view relayQueryServerId = "serverId";
inline constexpr std::string_view relayQueryRole = "role";
inline constexpr std::string_view relayRoleServer = "server";
inline constexpr std::string_view relayQueryVersion = "v";
inline constexpr std::string_view relayProtocolVersion = "2";
inline constexpr std::string_view relayQueryConnectionId = "connectionId";

// Offer link: origin, then this, then the offer in unpadded base64url.
inline constexpr std::string_view offerLinkInfix = "/#offer=";
inline constexpr std::string_view offerFragmentPrefix = "offer=";
inline constexpr int offerVersion = 2;

// Push API: POST of JSON.
inline constexpr std::string_view pushPathPrefix = "/push/v1/";
inline constexpr std::string_view pushConfigurePath = "/push/v1/configure";
inline constexpr std::string_view pushRevokePath = "/push/v1/revoke";
inline constexpr std::string_view pushSendPath = "/push/v1/send";

// Update manifest: GET.
inline constexpr std::string_view updateManifestPath = "/updates/v1/desktop/windows";

// The object-storage host that image upload grants must name.
inline constexpr std::string_view defaultImageUploadHost = "objects.tarnhollow.com";

// Object storage: image uploads ("/images/" + grant id + "/upload") and update archives.
inline constexpr std::string_view imageUploadPathPrefix = "/images/";
inline constexpr std::string_view imageUploadPathSuffix = "/upload";
inline constexpr std::string_view updateArchivePathPrefix = "/pelvaro/desktop/releases/windows/";

} // namespace marquell::service
