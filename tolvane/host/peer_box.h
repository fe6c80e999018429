#pragma once

#include "marquell/secret_key.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::host {

// The end-to-end channel with one phone: NaCl public-key boxes (X25519, XSalsa20, Poly1305)
// between the desktop's secret key and the phone's public key. A frame is the 24-byte nonce
// followed by the box (16-byte tag, then the ciphertext, as long as the plaintext).
class PeerBox {
public:
    static constexpr std::size_t keyBytes = 32;
    static constexpr std::size_t nonceBytes = 24;
    static constexpr std::size_t tagBytes = 16;
    static constexpr std::size_t overheadBytes = nonceBytes + tagBytes;

    // None when the phone's key is not 32 bytes or is of low order (the shared point is all
    // zeros, which would make every box forgeable).
    static std::optional<PeerBox> make(const marquell::SecretKey& desktopSecret,
                                       std::string_view phonePublicKey);

    // A frame under a fresh random nonce.
    std::string seal(std::string_view plaintext) const;
    // The same under a given nonce (24 bytes), for known-answer checks.
    std::string seal(std::string_view plaintext, std::string_view nonce) const;

    // The plaintext, or none when the frame is shorter than nonce and tag or does not open.
    std::optional<std::string> open(std::string_view frame) const;

    // The desktop's public key for a secret key.
    static std::string publicKey(const marquell::SecretKey& secret);

private:
    PeerBox() = default;

    // The precomputed box key; wiped when the box goes away.
    marquell::SecretKey m_shared;
};

} // namespace tolvane::host
