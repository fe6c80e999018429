#pragma once

#include "platform/json.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <optional>
#include <set>
#include <string>

namespace tolvane::host {

// What a phone sends, read without the peer's state: each reader answers none where the peer
// closes the connection without a word.

// An `e2ee_hello`: at most 2048 characters of JSON with a standard-base64 key of 32 bytes.
struct HandshakeRequest {
    // The phone's public key, raw.
    std::string key;
    // The key as the phone wrote it.
    std::string keyText;
    bool binaryCiphertext = false;
};
std::optional<HandshakeRequest> readHandshake(const QString& text);

// The nonce and box of an encrypted frame, from a binary frame or base64 text, within the
// size limits of incoming ciphertext.
std::optional<std::string> readCipherFrame(bool binary, const QString& text,
                                           const QByteArray& bytes);

// The phone's hello. `tokenNotText` marks a hello with a token member that is not text (null
// included), which must be denied with "device_authorization_required" rather than closed.
struct HelloRequest {
    std::string clientId;
    std::optional<std::string> connectionToken;
    std::optional<std::string> pairingToken;
    std::optional<std::string> clientPlatform;
    bool tokenNotText = false;
};
std::optional<HelloRequest> readHello(const platform::json::object& hello);

// One request inside a session envelope. The envelope is consumed.
struct SessionRequest {
    std::string type;
    platform::json::object message;
    std::optional<std::string> requestId;
    // The plaintext limit of this request type.
    std::size_t limit = 0;
    // For a timeline subscription: its agent ids, or none when they are malformed (which closes,
    // but only after the size checks).
    bool subscription = false;
    std::optional<std::set<std::string, std::less<>>> subscriptionIds;
};
std::optional<SessionRequest> readSessionEnvelope(platform::json::object envelope);

} // namespace tolvane::host
