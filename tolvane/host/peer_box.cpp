/*
 * Seals and opens the frames exchanged with one phone, under a box key computed once in `make`.
 * Both `seal` forms and `sealInto` end in `sealWith`, which alone lays out nonce and box, and
 * `open` reverses that layout. The nonces `sealInto` draws carry a keyed mark, which `sealedHere`
 * computes again from the same frame to recognise them, so no list of sent nonces is needed.
 */
#include "tolvane/host/peer_box.h"

#include "platform/random.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace tolvane::host {

namespace {

const unsigned char* bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

} // namespace

std::optional<PeerBox> PeerBox::make(const marquell::SecretKey& desktopSecret,
                                     std::string_view phonePublicKey) {
    platform::ensureSodium();
    if (phonePublicKey.size() != keyBytes)
        return std::nullopt;
    // The raw X25519 result serves only the low-order test; it is wiped right after.
    unsigned char point[crypto_scalarmult_BYTES];
    const int multiplied = crypto_scalarmult(point, desktopSecret.data(), bytes(phonePublicKey));
    // Must be read before the wipe: afterwards the point is zero for every key, and every phone
    // would be refused.
    const bool allZero = sodium_is_zero(point, sizeof point) == 1;
    sodium_memzero(point, sizeof point);
    if (multiplied != 0 || allZero)
        return std::nullopt;

    PeerBox box;
    // Does the scalar multiplication once and hashes its result into the box key, so the
    // `_afternm` calls for each frame need only symmetric work.
    if (crypto_box_beforenm(box.m_shared.data(), bytes(phonePublicKey), desktopSecret.data()) != 0)
        return std::nullopt;
    // Drawn anew for each box, so frames sealed by an earlier box for the same phone do not count
    // as sealed here.
    randombytes_buf(box.m_nonceMark.data(), marquell::SecretKey::size);
    // One throw-away seal proves the key usable before the channel is announced.
    (void)box.seal({});
    return box;
}

std::string PeerBox::seal(std::string_view plaintext) const {
    std::string frame(overheadBytes + plaintext.size(), '\0');
    sealInto(frame.data(), plaintext);
    return frame;
}

std::string PeerBox::seal(std::string_view plaintext, std::string_view nonce) const {
    if (nonce.size() != nonceBytes)
        throw std::invalid_argument("a box nonce has 24 bytes");
    std::string frame(overheadBytes + plaintext.size(), '\0');
    sealWith(frame.data(), plaintext, nonce);
    return frame;
}

void PeerBox::sealInto(char* out, std::string_view plaintext) const {
    std::string nonce = platform::randomBytes(nonceRandomBytes);
    nonce += nonceMark(nonce);
    sealWith(out, plaintext, nonce);
}

void PeerBox::sealWith(char* out, std::string_view plaintext, std::string_view nonce) const {
    // A 5-byte plaintext gives 45 bytes: nonce at 0 to 23, tag at 24 to 39, ciphertext at 40 to
    // 44.
    std::copy(nonce.begin(), nonce.end(), out);
    auto* box = reinterpret_cast<unsigned char*>(out) + nonceBytes;
    if (crypto_box_easy_afternm(box, bytes(plaintext), plaintext.size(), bytes(nonce),
                                m_shared.data()) != 0)
        throw std::runtime_error("box sealing failed");
}

std::optional<std::string> PeerBox::open(std::string_view frame) const {
    if (frame.size() < overheadBytes)
        return std::nullopt;
    const std::string_view nonce = frame.substr(0, nonceBytes);
    const std::string_view box = frame.substr(nonceBytes);
    // The length check above keeps this subtraction from wrapping; a 40-byte frame, nonce and tag
    // alone, yields an empty plaintext.
    std::string plaintext(box.size() - tagBytes, '\0');
    if (crypto_box_open_easy_afternm(reinterpret_cast<unsigned char*>(plaintext.data()), bytes(box),
                                     box.size(), bytes(nonce), m_shared.data()) != 0)
        return std::nullopt;
    return plaintext;
}

bool PeerBox::sealedHere(std::string_view frame) const {
    if (frame.size() < nonceBytes)
        return false;
    const std::string expected = nonceMark(frame.substr(0, nonceRandomBytes));
    // Compares bytes 16 to 23 in constant time. Only the nonce is looked at, so a true result does
    // not show that the box itself opens.
    return sodium_memcmp(expected.data(), frame.data() + nonceRandomBytes, expected.size()) == 0;
}

std::string PeerBox::nonceMark(std::string_view randomPart) const {
    unsigned char hash[crypto_generichash_BYTES_MIN];
    static_assert(nonceBytes - nonceRandomBytes <= sizeof hash);
    if (crypto_generichash(hash, sizeof hash, bytes(randomPart), randomPart.size(),
                           m_nonceMark.data(), marquell::SecretKey::size) != 0)
        throw std::runtime_error("nonce marking failed");
    return std::string(reinterpret_cast<const char*>(hash), nonceBytes - nonceRandomBytes);
}

std::string PeerBox::publicKey(const marquell::SecretKey& secret) {
    platform::ensureSodium();
    std::string key(keyBytes, '\0');
    if (crypto_scalarmult_base(reinterpret_cast<unsigned char*>(key.data()), secret.data()) != 0)
        throw std::runtime_error("public key derivation failed");
    return key;
}

} // namespace tolvane::host
