/*
 * Reads and writes the links that carry a relay offer: a URL whose fragment holds a JSON object in
 * URL-safe Base64. Parsing runs from the outside in, through length, URL, fragment prefix, Base64
 * and JSON to the single fields, and a VelmoraOffer is filled only after every check has passed.
 * Each refusal ends in the same RelayException code, whichever step failed. formatLink goes the
 * other way and builds a link from contents that its caller supplies.
 */
#include "marquell/velmora_transport.h"

#include "marquell/service_constants.h"
#include "marquell/service_endpoints.h"
#include "marquell/velmora_error.h"
#include "platform/base64.h"
#include "platform/text.h"

#include <QString>
#include <QUrl>

#include <charconv>

namespace marquell {

namespace json = platform::json;

namespace {

// Never returns, so parseOffer may use a pointer right after the check that refuses when it is
// null.
[[noreturn]] void refuse() {
    throw RelayException(std::string(relay_codes::invalidVelmoraOffer));
}

bool isBase64UrlChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// The cast matters where char is signed: bytes of 128 and above would be negative there, and every
// letter outside ASCII would count as a control character.
bool hasControlCharacter(std::string_view text) {
    // In valid UTF-8 these code points are single bytes that never occur inside a sequence.
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 32 || c == 127)
            return true;
    return false;
}

// RFC 3986 reg-name characters without percent-encoding: unreserved and sub-delims.
bool isRegNameChar(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

std::optional<int> parsePort(std::string_view digits) {
    if (digits.empty() || digits.size() > 5)
        return std::nullopt;
    for (const char c : digits)
        if (c < '0' || c > '9')
            return std::nullopt;
    // Five digits are at most 99999, which fits an int, so from_chars cannot fail here and its
    // result needs no check. Leading zeros are accepted: "00443" gives 443.
    int value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (value < 1 || value > 65535)
        return std::nullopt;
    return value;
}

// A relay endpoint is a bare authority with a port written after the host. A URL parser alone
// is not enough: it supplies the scheme's default port when none is written, so "[::1]" (which
// holds a ":" inside its brackets) would pass as port 443.
bool isBareAuthority(std::string_view endpoint) {
    std::string_view host;
    std::string_view portText;
    if (endpoint.starts_with('[')) {
        const auto close = endpoint.find(']');
        if (close == std::string_view::npos)
            return false;
        host = endpoint.substr(1, close - 1);
        const auto rest = endpoint.substr(close + 1);
        if (!rest.starts_with(':'))
            return false;
        portText = rest.substr(1);
        // IPv6 only: no IPvFuture form, no zone identifier.
        if (host.empty())
            return false;
        for (const char c : host)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                  c == ':' || c == '.'))
                return false;
    } else {
        // Splitting at the last colon leaves any earlier one in the host, where isRegNameChar
        // refuses it. An IPv6 address therefore needs brackets: "::1:80" fails, "[::1]:80" goes
        // through the branch above.
        const auto colon = endpoint.rfind(':');
        if (colon == std::string_view::npos)
            return false;
        host = endpoint.substr(0, colon);
        portText = endpoint.substr(colon + 1);
        if (host.empty())
            return false;
        for (const char c : host)
            if (!isRegNameChar(c))
                return false;
    }
    const auto port = parsePort(portText);
    if (!port)
        return false;

    // The loops above checked single characters, not whether an address is well formed, which is
    // left to QUrl. Only ASCII can get this far, so fromLatin1 changes nothing.
    const QUrl url(
        QStringLiteral("https://") +
            QString::fromLatin1(endpoint.data(), static_cast<qsizetype>(endpoint.size())),
        QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty() && url.port() == *port &&
           url.userInfo().isEmpty() && url.path().isEmpty() && !url.hasQuery() &&
           !url.hasFragment();
}

// The number may be held as any of three kinds, so 2 and 2.0 both pass; the string "2" does not.
bool equalsTwo(const json::value& value) {
    if (value.is_int64())
        return value.get_int64() == 2;
    if (value.is_uint64())
        return value.get_uint64() == 2;
    if (value.is_double())
        return value.get_double() == 2.0;
    return false;
}

VelmoraOffer parseOffer(std::string_view text, std::string_view publicRelayEndpoint) {
    // The length is checked before any decoding and on the untrimmed text, so surrounding white
    // space counts towards the limit.
    if (!platform::isValidUtf8(text) || platform::utf16Length(text) > VelmoraOffer::maxLinkLength)
        refuse();
    const std::string trimmed = trimText(text);
    const QUrl url(platform::toQString(trimmed), QUrl::StrictMode);
    if (!url.isValid() || !url.hasFragment())
        refuse();
    const std::string fragment = url.fragment(QUrl::FullyEncoded).toStdString();
    if (!fragment.starts_with(service::offerFragmentPrefix))
        refuse();
    const std::string payload = fragment.substr(service::offerFragmentPrefix.size());
    // Padding may or may not be written; either way the text must be canonical.
    const bool padded = payload.find('=') != std::string::npos;
    const std::string bytes = platform::base64UrlDecode(payload, padded);
    const json::object offer =
        platform::parseJsonObject(bytes, {.maxBytes = VelmoraOffer::maxLinkLength, .maxDepth = 32});

    const auto* relay = platform::jsonObject(offer, "relay");
    const auto* serverId = platform::jsonString(offer, "serverId");
    const auto* publicKeyText = platform::jsonString(offer, "daemonPublicKeyB64");
    if (!relay || !serverId || !publicKeyText)
        refuse();
    const auto* endpoint = platform::jsonString(*relay, "endpoint");
    if (!endpoint)
        refuse();
    // The key is in ordinary Base64, unlike the payload around it, and is kept as its 32 raw
    // bytes.
    std::string publicKey = platform::base64Decode(*publicKeyText, true);
    if (publicKey.size() != 32)
        refuse();
    const auto* version = offer.if_contains("v");
    if (!version || !equalsTwo(*version))
        refuse();

    // The limit of 256 is in bytes, so an id with letters outside ASCII may hold fewer characters.
    if (serverId->empty() || serverId->size() > 256 || hasControlCharacter(*serverId))
        refuse();
    if (endpoint->empty())
        refuse();

    std::optional<std::string> pairingToken;
    // Null counts as absent, but a token that is present and malformed refuses the whole offer
    // instead of being dropped.
    if (const auto* token = offer.if_contains("pairingToken"); token && !token->is_null()) {
        if (!VelmoraOffer::isValidCredential(*token))
            refuse();
        pairingToken = std::string(token->get_string());
    }

    std::optional<bool> useTls;
    if (const auto* tls = relay->if_contains("useTls"); tls && !tls->is_null()) {
        if (!tls->is_bool())
            refuse();
        useTls = tls->get_bool();
    }

    const std::string_view endpointText(endpoint->data(), endpoint->size());
    if (!isBareAuthority(endpointText))
        refuse();

    VelmoraOffer result;
    result.endpoint = std::string(endpointText);
    // A written useTls wins, even when it is false. Without one, TLS is on only if the endpoint is
    // exactly the text of the public relay endpoint.
    result.useTls = useTls.value_or(endpointText == publicRelayEndpoint);
    result.serverId = std::string(*serverId);
    result.daemonPublicKey = std::move(publicKey);
    result.pairingToken = std::move(pairingToken);
    return result;
}

} // namespace

std::string trimText(std::string_view text) {
    // Invalid text is returned as it came, because the way through QString would replace its bad
    // bytes.
    if (!platform::isValidUtf8(text))
        return std::string(text);
    return platform::toUtf8(platform::toQString(text).trimmed());
}

// A RelayException already carries its code and passes unchanged; any other std::exception, such
// as one from the Base64 or JSON decoder, is replaced by the same refusal.
VelmoraOffer VelmoraOffer::parse(std::string_view text, std::string_view publicRelayEndpoint) {
    try {
        return parseOffer(text, publicRelayEndpoint);
    } catch (const RelayException&) {
        throw;
    } catch (const std::exception&) {
        // Decoding and type errors say nothing more than that the offer is not valid.
        refuse();
    }
}

VelmoraOffer VelmoraOffer::parse(std::string_view text) {
    // Worked out on the first call and kept for the life of the process.
    static const std::string publicEndpoint = ServiceEndpoints::secure().publicRelayEndpoint();
    return parse(text, publicEndpoint);
}

bool VelmoraOffer::isValidCredential(std::string_view value) {
    // 32 bytes are 256 bits, and 43 characters of 6 bits hold 258, so the last character has two
    // spare bits, which must be zero.
    if (value.size() != 43)
        return false;
    for (const char c : value)
        if (!isBase64UrlChar(c))
            return false;
    try {
        // The decoder accepts only canonical text, so a last character with stray low bits, which
        // would decode to the same bytes, is refused here.
        return platform::base64UrlDecode(value, false).size() == 32;
    } catch (const platform::Base64Error&) {
        return false;
    }
}

bool VelmoraOffer::isValidCredential(const platform::json::value& value) {
    if (!value.is_string())
        return false;
    const auto& text = value.get_string();
    return isValidCredential(std::string_view(text.data(), text.size()));
}

// The contents are written as given, so their validity is up to the caller. useTls is always
// written, which means that a reader of this link does not fall back on its default. The payload
// goes out without padding, one of the two forms that parseOffer takes.
std::string VelmoraOffer::formatLink(std::string_view origin, const OfferContents& contents) {
    json::object relay;
    relay["endpoint"] = contents.relayEndpoint;
    relay["useTls"] = contents.useTls;
    json::object offer;
    offer["v"] = service::offerVersion;
    offer["serverId"] = contents.serverId;
    offer["daemonPublicKeyB64"] = platform::base64Encode(contents.daemonPublicKey, true);
    offer["pairingToken"] = contents.pairingToken;
    offer["relay"] = std::move(relay);
    return std::string(origin) + std::string(service::offerLinkInfix) +
           platform::base64UrlEncode(platform::dumpJson(offer), false);
}

} // namespace marquell
