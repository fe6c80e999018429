/*
 * Works out which host, port and scheme the service is reached at and builds the addresses derived
 * from them. The factories validate their input before calling the private constructor, so the
 * address builders can rely on a checked host, stored without brackets, and a port in range. The
 * environment route narrows step by step: current supplies the lookup, fromEnvironment reads and
 * parses the variables, and fromAcceptancePort enforces the conditions for a connection without
 * TLS. Without an acceptance port, or with one but no home, the result comes from secure.
 */
#include "marquell/service_endpoints.h"

#include "platform/text.h"

#include <QLoggingCategory>

#include <stdexcept>

Q_LOGGING_CATEGORY(serviceEndpointsLog, "pelvaro.marquell.endpoints")

namespace marquell {

namespace {

// The colon test keeps names and IPv4 addresses away from the URL parser. "::1" parses inside
// brackets, while "host:80" does not and is therefore no literal.
bool isIpv6Literal(const std::string& host) {
    if (host.find(':') == std::string::npos)
        return false;
    const QUrl probe(QStringLiteral("https://[%1]/").arg(platform::toQString(host)),
                     QUrl::StrictMode);
    return probe.isValid() && !probe.host().isEmpty();
}

// Host names and IPv4 addresses as letters, digits, dots and hyphens; IPv6 literals unbracketed.
// Anything that could smuggle a port, user information or a path into a URL is refused.
void checkHost(const std::string& host) {
    // 253 characters is the longest DNS name in text form.
    if (host.empty() || host.size() > 253)
        throw std::invalid_argument("the service host must be a host name or an IP address");
    // This has to come before the character loop, which refuses the colons of an IPv6 address.
    if (isIpv6Literal(host))
        return;
    for (const char c : host) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!allowed)
            throw std::invalid_argument("the service host must be a host name or an IP address");
    }
}

void checkPort(int port) {
    if (port < 1 || port > 65535)
        throw std::invalid_argument("a port lies between 1 and 65535");
}

// Expects an unbracketed host, since a second pair of brackets would break the URL.
std::string urlHost(const std::string& host) {
    return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

bool isLoopbackIpv4(const QString& host) {
    const auto parts = host.split(u'.');
    if (parts.size() != 4)
        return false;
    for (const auto& part : parts) {
        if (part.isEmpty() || part.size() > 3 || (part.size() > 1 && part.startsWith(u'0')))
            return false;
        // toInt would also take a sign, so the digits are checked first; with at most three of
        // them the conversion cannot overflow.
        for (const QChar c : part)
            if (c < u'0' || c > u'9')
                return false;
        if (part.toInt() > 255)
            return false;
    }
    return parts.first() == u"127";
}

} // namespace

std::string joinHostPort(std::string_view host, int port) {
    std::string text(host);
    if (text.find(':') != std::string::npos)
        text = "[" + text + "]";
    return text + ":" + std::to_string(port);
}

bool isLoopbackAddress(const QString& host) {
    if (isLoopbackIpv4(host))
        return true;
    // Names such as "localhost" stop here, as they hold no colon.
    if (!host.contains(u':'))
        return false;
    QString bare = host;
    if (bare.startsWith(u'[') && bare.endsWith(u']'))
        bare = bare.mid(1, bare.size() - 2);
    // QUrl normalises an IPv6 host and returns it without brackets, so "0:0:0:0:0:0:0:1" also
    // compares equal to "::1". Unbalanced brackets leave a stray one inside and fail the strict
    // parse.
    const QUrl probe(QStringLiteral("http://[%1]/").arg(bare), QUrl::StrictMode);
    return probe.isValid() && probe.host() == u"::1";
}

// Both hosts are checked before either string is moved from.
ServiceEndpoints ServiceEndpoints::secure(ServiceSettings settings, int port) {
    checkHost(settings.host);
    checkHost(settings.publicRelayHost);
    checkPort(port);
    return ServiceEndpoints(std::move(settings.host), port, true,
                            std::move(settings.publicRelayHost));
}

// With a port, settings.host is not used: the connection goes to loopbackHost, and only
// publicRelayHost is carried over.
ServiceEndpoints ServiceEndpoints::fromAcceptancePort(std::optional<int> port,
                                                      std::optional<QString> acceptanceHome,
                                                      ServiceSettings settings,
                                                      const QString& loopbackHost) {
    if (!port)
        return secure(std::move(settings));
    if (!acceptanceHome || acceptanceHome->trimmed().isEmpty())
        throw std::invalid_argument("a plain relay is only for acceptance runs");
    checkPort(*port);
    if (!isLoopbackAddress(loopbackHost))
        throw std::invalid_argument("a plain relay must be on a loopback address");
    QString bare = loopbackHost;
    // A leading bracket implies a closing one here, because isLoopbackAddress has already accepted
    // the text. The stored host must be bare, as urlHost and joinHostPort add brackets themselves.
    if (bare.startsWith(u'['))
        bare = bare.mid(1, bare.size() - 2);
    checkHost(settings.publicRelayHost);
    return ServiceEndpoints(platform::toUtf8(bare), *port, false,
                            std::move(settings.publicRelayHost));
}

ServiceEndpoints ServiceEndpoints::fromEnvironment(const EnvironmentLookup& lookup,
                                                   ServiceSettings settings) {
    const auto home = lookup(QString::fromLatin1(acceptanceHomeVariable));
    const auto portText = lookup(QString::fromLatin1(acceptanceRelayPortVariable));
    if (!portText)
        return secure(std::move(settings));
    // Only an unset or empty home falls back to production. A home of spaces passes this test and
    // makes fromAcceptancePort throw.
    if (!home || home->isEmpty()) {
        qCWarning(serviceEndpointsLog) << "ignoring the acceptance relay port outside an "
                                          "acceptance run";
        return secure(std::move(settings));
    }
    bool ok = false;
    // Base 10 is fixed, so "0x50" is refused, as is empty text. "70000" does parse and is refused
    // later by checkPort.
    const int port = portText->trimmed().toInt(&ok, 10);
    if (!ok)
        throw std::invalid_argument("the acceptance relay port is not a number");
    return fromAcceptancePort(port, home, std::move(settings));
}

ServiceEndpoints ServiceEndpoints::current() {
    return fromEnvironment([](const QString& name) -> std::optional<QString> {
        const QByteArray key = name.toLatin1();
        // Separates unset from set but empty: an empty port variable reaches fromEnvironment as
        // text and fails there as a number, provided a home is set.
        if (!qEnvironmentVariableIsSet(key.constData()))
            return std::nullopt;
        return qEnvironmentVariable(key.constData());
    });
}

std::string ServiceEndpoints::origin() const {
    std::string text = (m_tls ? "https://" : "http://") + urlHost(m_host);
    // The port is left out only where it is the default of https; plain http on port 443 still
    // shows ":443".
    if (!(m_tls && m_port == service::securePort))
        text += ":" + std::to_string(m_port);
    return text;
}

std::string ServiceEndpoints::offerLinkPrefix() const {
    return origin() + std::string(service::offerLinkInfix);
}

// Unlike origin, this sets the port even when it is 443. setHost takes a bare IPv6 address and
// adds the brackets.
QUrl ServiceEndpoints::relayAddress() const {
    QUrl url;
    url.setScheme(m_tls ? QStringLiteral("wss") : QStringLiteral("ws"));
    url.setHost(platform::toQString(m_host));
    url.setPort(m_port);
    url.setPath(QString::fromLatin1(service::relayPath));
    return url;
}

// Values are percent-encoded so that an id cannot split the query: "a&b" gives
// "serverId=a%26b&role=server&v=2". The encoded text is pure ASCII, which makes the Latin-1
// conversion below lossless.
QUrl ServiceEndpoints::relayUrl(const std::string& serverId,
                                const std::optional<std::string>& connectionId) const {
    auto item = [](std::string_view name, std::string_view value) {
        return QByteArray(name.data(), static_cast<qsizetype>(name.size())) + '=' +
               QUrl::toPercentEncoding(
                   QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())));
    };
    QByteArray query = item(service::relayQueryServerId, serverId) + '&' +
                       item(service::relayQueryRole, service::relayRoleServer) + '&' +
                       item(service::relayQueryVersion, service::relayProtocolVersion);
    // Presence decides, not content: an empty id still adds "connectionId=".
    if (connectionId)
        query += '&' + item(service::relayQueryConnectionId, *connectionId);
    QUrl url = relayAddress();
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return url;
}

std::string ServiceEndpoints::relayEndpoint() const {
    return joinHostPort(m_host, m_port);
}

// Uses the fixed secure port, not m_port, so the result stays the same in an acceptance run on
// another port.
std::string ServiceEndpoints::publicRelayEndpoint() const {
    return joinHostPort(m_publicRelayHost, service::securePort);
}

// The action is inserted without encoding. Text that strict parsing rejects gives an invalid QUrl,
// not an exception.
QUrl ServiceEndpoints::pushUrl(std::string_view action) const {
    return QUrl(
        platform::toQString(origin() + std::string(service::pushPathPrefix) + std::string(action)),
        QUrl::StrictMode);
}

QUrl ServiceEndpoints::updateManifestUrl() const {
    return QUrl(platform::toQString(origin() + std::string(service::updateManifestPath)),
                QUrl::StrictMode);
}

} // namespace marquell
