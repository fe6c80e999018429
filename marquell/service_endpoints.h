#pragma once

#include "marquell/service_constants.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace marquell {

// Host names of the maker's service. Both are settings; production uses the defaults.
struct ServiceSettings {
    // Serves the relay, the offer link's origin, the push API and the update manifest.
    std::string host = std::string(service::defaultServiceHost);
    // The relay service's public host: an offer whose endpoint is this host with port 443 and that
    // says nothing of TLS is read as a TLS relay.
    std::string publicRelayHost = std::string(service::defaultServiceHost);
};

// Reads one environment variable; none when it is unset.
using EnvironmentLookup = std::function<std::optional<QString>(const QString& name)>;

// Where the maker's service is reached. Production is always TLS (https, wss) on port 443; the
// web and WebSocket clients that use these addresses keep their certificate and host-name checks.
// Plain http/ws exists only for acceptance runs, only on a loopback address, and only when an
// acceptance home is set, so nothing a production run reads can turn TLS off.
class ServiceEndpoints {
public:
    // The acceptance home and the acceptance relay port.
    static constexpr std::string_view acceptanceHomeVariable = "PELVARO_ACCEPTANCE_HOME";
    static constexpr std::string_view acceptanceRelayPortVariable = "PELVARO_ACCEPTANCE_RELAY_PORT";

    // TLS on port 443 (or `port`, for a test service with its own CA). Throws std::invalid_argument
    // for a host that is not a plain host name or IP address, or a port outside 1 to 65535.
    static ServiceEndpoints secure(ServiceSettings settings = {}, int port = service::securePort);

    // Without a port: the production endpoints of `settings`. With a port: plain http/ws on
    // `loopbackHost` at that port, which needs a non-empty acceptance home and a loopback IP
    // address (127.0.0.0/8 or ::1); anything else throws std::invalid_argument.
    static ServiceEndpoints
    fromAcceptancePort(std::optional<int> port = std::nullopt,
                       std::optional<QString> acceptanceHome = std::nullopt,
                       ServiceSettings settings = {},
                       const QString& loopbackHost = QStringLiteral("127.0.0.1"));

    // Production, unless the environment names an acceptance home and an acceptance relay port;
    // a port without a home is ignored. Throws std::invalid_argument for a malformed port in an
    // acceptance run.
    static ServiceEndpoints fromEnvironment(const EnvironmentLookup& lookup,
                                            ServiceSettings settings = {});

    // fromEnvironment over this process's environment and the default settings.
    static ServiceEndpoints current();

    const std::string& host() const { return m_host; }
    int port() const { return m_port; }
    bool usesTls() const { return m_tls; }

    // "https://host" (with ":port" when it is not 443), or "http://127.0.0.1:port".
    std::string origin() const;

    // origin() + "/#offer=".
    std::string offerLinkPrefix() const;

    // "wss://host:port/ws" (ws for an acceptance run), no query.
    QUrl relayAddress() const;

    // The relay address with the query of a control connection (no connection id) or of a peer
    // connection, in the order serverId, role, v, connectionId.
    QUrl relayUrl(const std::string& serverId,
                  const std::optional<std::string>& connectionId = std::nullopt) const;

    // The relay's host and port as an offer carries them: "host:port", "[v6]:port".
    std::string relayEndpoint() const;

    // publicRelayHost + ":443".
    std::string publicRelayEndpoint() const;

    // origin + "/push/v1/" + action ("configure", "revoke", "send").
    QUrl pushUrl(std::string_view action) const;

    QUrl updateManifestUrl() const;

private:
    ServiceEndpoints(std::string host, int port, bool tls, std::string publicRelayHost)
        : m_host(std::move(host))
        , m_port(port)
        , m_tls(tls)
        , m_publicRelayHost(std::move(publicRelayHost)) {}

    std::string m_host;
    int m_port;
    bool m_tls;
    std::string m_publicRelayHost;
};

// "host:port", with the host in square brackets when it contains ":".
std::string joinHostPort(std::string_view host, int port);

// Whether `host` is a loopback IP address: 127.0.0.0/8 in dotted decimal, or ::1 in any spelling.
// Names (even "localhost") are not, as they may resolve elsewhere.
bool isLoopbackAddress(const QString& host);

} // namespace marquell
