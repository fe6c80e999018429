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

    // A frame under a fresh nonce that this box can tell again (see `sealedHere`).
    std::string seal(std::string_view plaintext) const;
    // The same under a given nonce (24 bytes), for known-answer checks.
    std::string seal(std::string_view plaintext, std::string_view nonce) const;
    // The frame of `seal(plaintext)` written to `out`, which must hold overheadBytes +
    // plaintext.size() bytes and must not overlap `plaintext`: for a frame that goes on in a
    // buffer of the caller's choice without another copy.
    void sealInto(char* out, std::string_view plaintext) const;

    // The plaintext, or none when the frame is shorter than nonce and tag or does not open.
    std::optional<std::string> open(std::string_view frame) const;

    // Whether the frame's nonce is one that `seal` drew here. Both directions share one box
    // key, so a frame of ours sent back to us would open; this tells it apart without keeping
    // a record of every frame sent. A phone's random nonce passes for ours with odds of 2^-64.
    bool sealedHere(std::string_view frame) const;

    // The desktop's public key for a secret key.
    static std::string publicKey(const marquell::SecretKey& secret);

private:
    PeerBox() = default;

    // Our nonces: 16 random bytes, then the first 8 bytes of their keyed hash under
    // `m_nonceMark`, a key of this box alone. Without the key they look as random as any.
    static constexpr std::size_t nonceRandomBytes = 16;
    std::string nonceMark(std::string_view randomPart) const;
    // `nonce` (24 bytes) and the box of `plaintext` under it, to `out`.
    void sealWith(char* out, std::string_view plaintext, std::string_view nonce) const;

    // The precomputed box key; wiped when the box goes away.
    marquell::SecretKey m_shared;
    marquell::SecretKey m_nonceMark;
};

} // namespace tolvane::host
