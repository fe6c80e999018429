#pragma once

#include "platform/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace marquell {

// What an offer link carries, for writing one.
struct OfferContents {
    std::string serverId;
    // The desktop's 32-byte X25519 public key, raw.
    std::string daemonPublicKey;
    std::string pairingToken;
    // The relay's "host:port" (see joinHostPort).
    std::string relayEndpoint;
    bool useTls = true;
};

// A validated offer link. Phones and the pairing code check links by the same rules.
struct VelmoraOffer {
    std::string endpoint;
    bool useTls = true;
    // The rest of the offer, for a reader that goes on to connect (the phone's side).
    std::string serverId;
    std::string daemonPublicKey;
    std::optional<std::string> pairingToken;

    static constexpr std::size_t maxLinkLength = 8192;

    // Validates an offer link (at most 8192 UTF-16 units before trimming). When the offer says
    // nothing of TLS, TLS is on exactly when its endpoint is `publicRelayEndpoint`. Throws
    // RelayException "invalid_velmora_offer" for anything else, with no detail.
    static VelmoraOffer parse(std::string_view text, std::string_view publicRelayEndpoint);
    // The same against the default service settings.
    static VelmoraOffer parse(std::string_view text);

    // Whether `value` is a token: 43 characters of [A-Za-z0-9_-] that decode to exactly 32 bytes
    // and are the canonical unpadded base64url text of those bytes.
    static bool isValidCredential(std::string_view value);
    static bool isValidCredential(const platform::json::value& value);

    // `origin` + "/#offer=" + the offer object in unpadded base64url. The contents are written as
    // given; parse() is the check.
    static std::string formatLink(std::string_view origin, const OfferContents& contents);
};

// Whitespace trimmed from both ends the way the phone trims (Unicode white space). Malformed
// UTF-8 comes back unchanged, for the caller's own check to refuse.
std::string trimText(std::string_view text);

} // namespace marquell
