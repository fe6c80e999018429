/*
 * Checks how the service's addresses are built from a host and a port, and when plain transport is
 * allowed. The secure factory gives TLS; the acceptance factory gives plain ws and http when it
 * has a port, a loopback host and an acceptance home. The environment factory reads port and home
 * through a lookup function and chooses between the two. Hosts and ports outside the rules throw
 * std::invalid_argument.
 */
#include "marquell/service_endpoints.h"

#include "marquell/velmora_transport.h"

#include <gtest/gtest.h>

#include <QUrlQuery>

#include <map>

using namespace marquell;
using namespace Qt::StringLiterals;

namespace {

const QString home = u"/tmp/acceptance-home"_s;

// Stands in for the process environment. The map is copied into the callback, and a missing name
// gives nullopt, which stays distinct from a variable set to an empty string.
EnvironmentLookup environment(std::map<QString, QString> values) {
    return [values](const QString& name) -> std::optional<QString> {
        const auto found = values.find(name);
        if (found == values.end())
            return std::nullopt;
        return found->second;
    };
}

} // namespace

TEST(ServiceEndpoints, ProductionIsTlsOnPort443OfTheServiceHost) {
    const auto endpoints = ServiceEndpoints::secure();
    EXPECT_TRUE(endpoints.usesTls());
    EXPECT_EQ(endpoints.port(), 443);
    EXPECT_EQ(endpoints.host(), "service.tarnhollow.com");
    EXPECT_EQ(endpoints.origin(), "https://service.tarnhollow.com");
    EXPECT_EQ(endpoints.offerLinkPrefix(), "https://service.tarnhollow.com/#offer=");
    // The endpoint form names the port even when it is the default 443, while the origin leaves it
    // out.
    EXPECT_EQ(endpoints.relayEndpoint(), "service.tarnhollow.com:443");
    EXPECT_EQ(endpoints.publicRelayEndpoint(), "service.tarnhollow.com:443");
    const QUrl relay = endpoints.relayAddress();
    EXPECT_EQ(relay.scheme(), u"wss"_s);
    EXPECT_EQ(relay.host(), u"service.tarnhollow.com"_s);
    EXPECT_EQ(relay.port(), 443);
    EXPECT_EQ(relay.path(), u"/ws"_s);
    EXPECT_EQ(endpoints.pushUrl("send").toString(),
              u"https://service.tarnhollow.com/push/v1/send"_s);
    EXPECT_EQ(endpoints.updateManifestUrl().toString(),
              u"https://service.tarnhollow.com/updates/v1/desktop/windows"_s);
}

TEST(ServiceEndpoints, RelayQueryKeepsItsOrderAndEncodesValues) {
    const auto endpoints = ServiceEndpoints::secure();
    EXPECT_EQ(endpoints.relayUrl("server-1").toString(QUrl::FullyEncoded),
              u"wss://service.tarnhollow.com:443/ws?serverId=server-1&role=server&v=2"_s);
    // An unescaped & would end this value after "a b". The accented letter is two UTF-8 bytes,
    // hence %C3%A9.
    const QUrl peer = endpoints.relayUrl("server-1", std::string("a b&c=d/\xc3\xa9"));
    EXPECT_EQ(peer.toString(QUrl::FullyEncoded),
              u"wss://service.tarnhollow.com:443/ws?serverId=server-1&role=server&v=2"
              u"&connectionId=a%20b%26c%3Dd%2F%C3%A9"_s);
    EXPECT_EQ(QUrlQuery(peer).queryItemValue(u"connectionId"_s, QUrl::FullyDecoded),
              u"a b&c=d/\u00e9"_s);
}

TEST(ServiceEndpoints, HostsAreSettings) {
    ServiceSettings settings;
    settings.host = "relay.example.test";
    settings.publicRelayHost = "public.example.test";
    const auto endpoints = ServiceEndpoints::secure(settings);
    EXPECT_EQ(endpoints.origin(), "https://relay.example.test");
    EXPECT_EQ(endpoints.publicRelayEndpoint(), "public.example.test:443");

    // A test service with its own CA on loopback stays TLS.
    settings.host = "::1";
    // An IPv6 host is given bare and bracketed on output, so that port 8443 is not read as part of
    // the address.
    const auto loopback = ServiceEndpoints::secure(settings, 8443);
    EXPECT_TRUE(loopback.usesTls());
    EXPECT_EQ(loopback.origin(), "https://[::1]:8443");
    EXPECT_EQ(loopback.relayEndpoint(), "[::1]:8443");
    EXPECT_EQ(loopback.relayAddress().toString(), u"wss://[::1]:8443/ws"_s);

    // A host must be a bare name or address. A port, user name or path inside it would change
    // where the built URLs point, and brackets are refused because they are added on output.
    for (const std::string& host :
         {std::string(), std::string("evil.test:80"), std::string("user@evil.test"),
          std::string("evil.test/x"), std::string("evil test"), std::string("[::1]")}) {
        settings.host = host;
        EXPECT_THROW(ServiceEndpoints::secure(settings), std::invalid_argument) << host;
    }
    EXPECT_THROW(ServiceEndpoints::secure({}, 0), std::invalid_argument);
    EXPECT_THROW(ServiceEndpoints::secure({}, 65536), std::invalid_argument);
}

TEST(ServiceEndpoints, AcceptancePortGivesPlainLoopbackOnlyWithAnAcceptanceHome) {
    // A home alone changes nothing: without a port the result is the TLS service.
    const auto none = ServiceEndpoints::fromAcceptancePort(std::nullopt, home);
    EXPECT_TRUE(none.usesTls());
    EXPECT_EQ(none.port(), 443);

    const auto plain = ServiceEndpoints::fromAcceptancePort(47001, home);
    EXPECT_FALSE(plain.usesTls());
    EXPECT_EQ(plain.relayAddress().toString(), u"ws://127.0.0.1:47001/ws"_s);
    EXPECT_EQ(plain.origin(), "http://127.0.0.1:47001");
    EXPECT_EQ(plain.relayEndpoint(), "127.0.0.1:47001");
    // Its offers say so explicitly, and even without useTls an offer for it is plain.
    OfferContents contents;
    contents.serverId = "s";
    contents.daemonPublicKey = std::string(32, 'k');
    contents.pairingToken = std::string(42, 'A') + "E";
    contents.relayEndpoint = plain.relayEndpoint();
    contents.useTls = plain.usesTls();
    // Takes the plain setting through formatting and parsing, so a reader of the link also sees
    // that TLS is off.
    EXPECT_FALSE(VelmoraOffer::parse(VelmoraOffer::formatLink(plain.origin(), contents),
                                     plain.publicRelayEndpoint())
                     .useTls);

    const auto v6 = ServiceEndpoints::fromAcceptancePort(47001, home, {}, u"::1"_s);
    EXPECT_EQ(v6.relayAddress().toString(), u"ws://[::1]:47001/ws"_s);
    EXPECT_EQ(v6.relayEndpoint(), "[::1]:47001");
    EXPECT_FALSE(ServiceEndpoints::fromAcceptancePort(47001, home, {}, u"127.8.9.10"_s).usesTls());

    // A port without a home is an error here, whereas fromEnvironment ignores it. White space does
    // not count as a home.
    EXPECT_THROW(ServiceEndpoints::fromAcceptancePort(47001), std::invalid_argument);
    EXPECT_THROW(ServiceEndpoints::fromAcceptancePort(47001, QString()), std::invalid_argument);
    EXPECT_THROW(ServiceEndpoints::fromAcceptancePort(47001, u"  "_s), std::invalid_argument);
    EXPECT_THROW(ServiceEndpoints::fromAcceptancePort(0, home), std::invalid_argument);
    EXPECT_THROW(ServiceEndpoints::fromAcceptancePort(65536, home), std::invalid_argument);
    for (const QString& host :
         {u"localhost"_s, u"10.0.0.1"_s, u"128.0.0.1"_s, u"127.0.0.256"_s, u"0177.0.0.1"_s,
          u"127.1"_s, u"::2"_s, u"service.tarnhollow.com"_s, u"127.0.0.1:80"_s})
        EXPECT_THROW(ServiceEndpoints::fromAcceptancePort(47001, home, {}, host),
                     std::invalid_argument)
            << host.toStdString();
}

TEST(ServiceEndpoints, EnvironmentCannotTurnTlsOffOutsideAnAcceptanceRun) {
    const QString homeName = u"PELVARO_ACCEPTANCE_HOME"_s;
    const QString portName = u"PELVARO_ACCEPTANCE_RELAY_PORT"_s;

    EXPECT_TRUE(ServiceEndpoints::fromEnvironment(environment({})).usesTls());
    // A port left behind without a home must not turn TLS off, and an empty home counts as none.
    EXPECT_TRUE(ServiceEndpoints::fromEnvironment(environment({{portName, u"47001"_s}})).usesTls());
    EXPECT_TRUE(
        ServiceEndpoints::fromEnvironment(environment({{homeName, u""_s}, {portName, u"47001"_s}}))
            .usesTls());
    EXPECT_TRUE(ServiceEndpoints::fromEnvironment(environment({{homeName, home}})).usesTls());

    const auto acceptance =
        ServiceEndpoints::fromEnvironment(environment({{homeName, home}, {portName, u"47001"_s}}));
    EXPECT_FALSE(acceptance.usesTls());
    EXPECT_EQ(acceptance.port(), 47001);

    // Once a home is set, a bad port throws instead of quietly choosing the TLS service. An empty
    // port counts as bad, not as unset.
    for (const QString& bad : {u"x"_s, u"0"_s, u"70000"_s, u""_s})
        EXPECT_THROW(
            ServiceEndpoints::fromEnvironment(environment({{homeName, home}, {portName, bad}})),
            std::invalid_argument)
            << bad.toStdString();
}

// IPv6 groups are separated by colons too, so without brackets 8443 would look like one more
// group.
TEST(ServiceEndpoints, JoinHostPortBracketsIpv6) {
    EXPECT_EQ(joinHostPort("relay.example.test", 443), "relay.example.test:443");
    EXPECT_EQ(joinHostPort("127.0.0.1", 1), "127.0.0.1:1");
    EXPECT_EQ(joinHostPort("2001:db8::1", 8443), "[2001:db8::1]:8443");
}
