#pragma once

#include "marquell/service_constants.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace marquell {

// The pairing code's shared key text and where nonces come from. The key text is shared with the
// phone app, so it is a setting rather than a constant of this code; its form is fixed: 10 ASCII
// characters, whose SHA-256 is the secret-box key.
struct PairingSettings {
    static constexpr std::string_view defaultKeyText = "quilmar-v1";

    std::string keyText = std::string(defaultKeyText);
    // The relay service's public endpoint, for reading offers that say nothing of TLS.
    std::string publicRelayEndpoint =
        std::string(service::defaultServiceHost) + ":" + std::to_string(service::securePort);
    // `count` bytes from the secure random source; replaced only by known-answer tests.
    std::function<std::string(std::size_t count)> nonceSource;
};

// The pairing code: "quilmar-pair:v1:" and, in unpadded base64url, a 24-byte nonce followed by the
// NaCl secret box (Poly1305 tag, then XSalsa20 ciphertext) of an offer link. Anyone holding the
// phone app holds the key text, so the code hides the link from casual eyes only; it must be
// handled as the secret it carries (the pairing token) and is never logged.
class PairingCode {
public:
    static constexpr std::string_view prefix = "quilmar-pair:";
    static constexpr std::string_view versionPrefix = "quilmar-pair:v1:";
    static constexpr std::size_t nonceBytes = 24;
    static constexpr std::size_t maxCodeLength = 16384;
    // Nonce, tag and at least one byte of link.
    static constexpr std::size_t minDecodedBytes = 41;

    // Trims and validates the link (VelmoraOffer::parse) and seals it under a fresh nonce.
    // Throws RelayException "invalid_velmora_offer" for a link that is not valid, and
    // std::invalid_argument for a key text that is not 10 ASCII characters.
    static std::string encode(std::string_view link, const PairingSettings& settings = {});

    // The link inside a code, or a bare valid link trimmed. Throws RelayException
    // "invalid_velmora_offer" for anything else: over 16384 UTF-16 units (before trimming),
    // another version, a broken encoding, a box that does not open, or a link that is not valid.
    static std::string decode(std::string_view codeOrLink, const PairingSettings& settings = {});
};

} // namespace marquell
