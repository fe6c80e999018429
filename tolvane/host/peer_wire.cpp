/*
 * Turns what arrives from a phone into checked request structs, or into none when it breaks a
 * rule. The handshake is parsed straight from text, a cipher frame is brought to raw bytes whether
 * it came as binary or Base64, and hello and session messages are read from JSON that is already
 * parsed. The functions share no state. Two faults do not end in none but are left for the caller
 * to see in the struct: a token that is not text, and an unusable list of subscription ids.
 */
#include "tolvane/host/peer_wire.h"

#include "platform/base64.h"
#include "platform/text.h"
#include "tolvane/host/desktop_host_peer.h"
#include "tolvane/host/device_access.h"
#include "tolvane/host/peer_box.h"

namespace tolvane::host {

namespace json = platform::json;

namespace {

constexpr std::string_view subscriptionType = "agent.timeline.set_subscription.request";
constexpr std::string_view providerRequestType = "fetch_recent_provider_sessions_request";
constexpr std::string_view imageProvider = "pelvaro-images";

// Requests for the image provider carry whole images and get the larger limit.
bool isImageProviderRequest(const std::string& type, const json::object& message) {
    if (type != providerRequestType)
        return false;
    const auto* providers = platform::jsonArray(message, "providers");
    // A missing or overlong query does not refuse the request here; it only leaves it with the
    // ordinary limit.
    const auto* query = platform::jsonString(message, "query");
    if (!providers || !query || platform::utf16Length(*query) > peer_limits::maxImageQuery)
        return false;
    // One matching entry among several providers is enough, and entries that are not text are
    // passed over.
    for (const auto& provider : *providers) {
        if (provider.is_string() && provider.as_string() == imageProvider)
            return true;
    }
    return false;
}

} // namespace

std::optional<HandshakeRequest> readHandshake(const QString& text) {
    // Counted in UTF-16 units before conversion and parsing, so an oversized text costs neither.
    if (static_cast<std::size_t>(text.size()) > peer_limits::maxHandshakeText)
        return std::nullopt;
    try {
        const json::object message = platform::parseJsonObject(platform::toUtf8(text));
        const auto* type = platform::jsonString(message, "type");
        const auto* key = platform::jsonString(message, "key");
        if (!type || *type != "e2ee_hello" || !key)
            return std::nullopt;
        HandshakeRequest request;
        request.key = platform::base64Decode(std::string_view(*key), true);
        if (request.key.size() != PeerBox::keyBytes)
            return std::nullopt;
        request.keyText = std::string(*key);
        const auto* capabilities = platform::jsonObject(message, "capabilities");
        // Missing capabilities or a missing flag count as false, so binary frames are used only
        // when the phone asks for them outright.
        request.binaryCiphertext =
            capabilities && platform::jsonBool(*capabilities, "binaryCiphertext") == true;
        return request;
    } catch (const std::exception&) {
        // Malformed JSON or Base64 ends like any other bad handshake, as none and not as an
        // exception.
        return std::nullopt;
    }
}

std::optional<std::string> readCipherFrame(bool binary, const QString& text,
                                           const QByteArray& bytes) {
    std::string cipher;
    if (binary) {
        // Checked before the copy, so an oversized frame is never duplicated.
        if (static_cast<std::size_t>(bytes.size()) > peer_limits::maxCipherBytes)
            return std::nullopt;
        cipher.assign(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    } else {
        if (static_cast<std::size_t>(text.size()) > peer_limits::maxCipherText)
            return std::nullopt;
        try {
            cipher = platform::base64Decode(text.toStdString(), true);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    // Needed for both forms: the text limit above bounds only the encoded length, and the lower
    // bound has not been tested yet for either.
    if (cipher.size() < peer_limits::minCipherBytes || cipher.size() > peer_limits::maxCipherBytes)
        return std::nullopt;
    return cipher;
}

std::optional<HelloRequest> readHello(const json::object& hello) {
    const auto* type = platform::jsonString(hello, "type");
    const auto* clientId = platform::jsonString(hello, "clientId");
    const auto version = platform::jsonNumber(hello, "protocolVersion");
    // A missing id counts as length 0 and falls to the lower bound below. The registry's own rule
    // for client ids, counted in UTF-8 bytes, is not applied here.
    const std::size_t clientIdLength = clientId ? platform::utf16Length(*clientId) : 0;
    if (!type || *type != "hello" || !clientId || clientIdLength < 1 ||
        clientIdLength > peer_limits::maxClientId || version != 1.0)
        return std::nullopt;
    HelloRequest request;
    request.clientId = std::string(*clientId);
    // A token that is there must be text, null included: taking a null as absent would let
    // {pairingToken, connectionToken: null} pass as a plain pairing.
    const auto* connectionValue = hello.if_contains("connectionToken");
    const auto* pairingValue = hello.if_contains("pairingToken");
    if ((connectionValue && !connectionValue->is_string()) ||
        (pairingValue && !pairingValue->is_string())) {
        // Returned with neither token set, so the caller has to look at this flag first; otherwise
        // the hello looks like one that brought no token.
        request.tokenNotText = true;
        return request;
    }
    if (connectionValue)
        request.connectionToken = std::string(connectionValue->as_string());
    if (pairingValue)
        request.pairingToken = std::string(pairingValue->as_string());
    // An unknown platform is dropped without refusing the hello.
    if (const auto* value = platform::jsonString(hello, "clientPlatform");
        value && isKnownDevicePlatform(std::string_view(*value)))
        request.clientPlatform = std::string(*value);
    return request;
}

std::optional<SessionRequest> readSessionEnvelope(json::object envelope) {
    const auto* kind = platform::jsonString(envelope, "type");
    auto* inner = envelope.if_contains("message");
    if (!kind || *kind != "session" || !inner || !inner->is_object())
        return std::nullopt;
    SessionRequest request;
    // Takes the payload out of the envelope without a copy; the lookups below must therefore go to
    // `request.message`, as `inner` now holds a moved-from object.
    request.message = std::move(inner->as_object());
    const auto* type = platform::jsonString(request.message, "type");
    const auto* requestIdValue = request.message.if_contains("requestId");
    // Unlike the tokens of a hello, a null id counts as absent. One of another type or too long
    // refuses the whole envelope.
    if (requestIdValue && !requestIdValue->is_null()) {
        if (!requestIdValue->is_string() ||
            platform::utf16Length(requestIdValue->as_string()) > peer_limits::maxRequestId)
            return std::nullopt;
        request.requestId = std::string(requestIdValue->as_string());
    }
    if (!type)
        return std::nullopt;
    request.type = std::string(*type);
    // Only recorded here; this function does not measure the message against it.
    request.limit = isImageProviderRequest(request.type, request.message)
                        ? peer_limits::maxImageRequestBytes
                        : peer_limits::maxRequestBytes;
    if (request.type == subscriptionType) {
        request.subscription = true;
        const auto* agentIds = platform::jsonArray(request.message, "agentIds");
        // The limit counts entries before duplicates merge: "a", "a", "b" count as three but end
        // as the two ids "a" and "b". An empty array is valid and gives an empty set.
        if (agentIds && agentIds->size() <= peer_limits::maxTimelineAgents) {
            std::set<std::string, std::less<>> ids;
            bool valid = true;
            for (const auto& agentId : *agentIds) {
                if (!agentId.is_string()) {
                    // One entry that is not text discards the whole list, so a subscription never
                    // goes on with only part of the ids asked for.
                    valid = false;
                    break;
                }
                ids.emplace(agentId.as_string());
            }
            if (valid)
                request.subscriptionIds = std::move(ids);
        }
    }
    return request;
}

} // namespace tolvane::host
