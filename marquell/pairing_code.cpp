/*
 * Turns an offer link into a short text code and back, using libsodium's secret box under a key
 * hashed from a shared key text. Encoding validates the trimmed link, derives the key, then writes
 * nonce and box into one buffer that is base64url-encoded behind the version prefix. Decoding
 * undoes these steps in reverse and ends with the same link validation, so both directions accept
 * the same kind of link. No state is kept between calls.
 */
#include "marquell/pairing_code.h"

#include "marquell/secret_key.h"
#include "marquell/velmora_error.h"
#include "marquell/velmora_transport.h"
#include "platform/base64.h"
#include "platform/random.h"
#include "platform/text.h"

#include <sodium.h>

#include <stdexcept>

namespace marquell {

namespace {

// Bad input found by decode ends in this one exception, so a caller cannot tell from it which
// check failed.
[[noreturn]] void refuse() {
    throw RelayException(std::string(relay_codes::invalidVelmoraOffer));
}

// SHA-256 gives 32 bytes, exactly the size of SecretKey and of a secret-box key. Both directions
// call this before their box call, so libsodium is initialised by then.
SecretKey boxKey(const std::string& keyText) {
    if (keyText.size() != 10)
        throw std::invalid_argument("the pairing key text has 10 ASCII characters");
    // The cast matters where char is signed: a byte such as 0xE9 would otherwise compare as
    // negative and pass.
    for (const char c : keyText)
        if (static_cast<unsigned char>(c) > 127)
            throw std::invalid_argument("the pairing key text has 10 ASCII characters");
    platform::ensureSodium();
    SecretKey key;
    crypto_hash_sha256(key.data(), reinterpret_cast<const unsigned char*>(keyText.data()),
                       keyText.size());
    return key;
}

// Padding, whitespace and the "+" and "/" of plain base64 are refused here, so the accepted
// spelling does not depend on how lenient the decoder is.
bool isBase64UrlText(std::string_view text) {
    if (text.empty())
        return false;
    for (const char c : text) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed)
            return false;
    }
    return true;
}

} // namespace

std::string PairingCode::encode(std::string_view link, const PairingSettings& settings) {
    const std::string trimmed = trimText(link);
    VelmoraOffer::parse(trimmed, settings.publicRelayEndpoint);
    const SecretKey key = boxKey(settings.keyText);

    // An empty std::function tests false, so the default settings take the random source.
    const std::string nonce =
        settings.nonceSource ? settings.nonceSource(nonceBytes) : platform::randomBytes(nonceBytes);
    if (nonce.size() != nonceBytes)
        throw std::logic_error("the nonce source gave the wrong number of bytes");

    // The layout is nonce, 16-byte tag, ciphertext; a 100-byte link gives 24 + 16 + 100 = 140
    // bytes.
    std::string sealed(nonceBytes + crypto_secretbox_MACBYTES + trimmed.size(), '\0');
    std::copy(nonce.begin(), nonce.end(), sealed.begin());
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    if (crypto_secretbox_easy(out + nonceBytes,
                              reinterpret_cast<const unsigned char*>(trimmed.data()),
                              trimmed.size(), out, key.data()) != 0)
        throw std::runtime_error("the pairing code could not be sealed");
    return std::string(versionPrefix) + platform::base64UrlEncode(sealed, false);
}

std::string PairingCode::decode(std::string_view codeOrLink, const PairingSettings& settings) {
    if (!platform::isValidUtf8(codeOrLink) || platform::utf16Length(codeOrLink) > maxCodeLength)
        refuse();
    const std::string trimmed = trimText(codeOrLink);
    if (!std::string_view(trimmed).starts_with(prefix)) {
        VelmoraOffer::parse(trimmed, settings.publicRelayEndpoint);
        return trimmed;
    }
    // A code such as "quilmar-pair:v2:..." has the general prefix but another version, so it is
    // refused here instead of being read as a link.
    if (!std::string_view(trimmed).starts_with(versionPrefix))
        refuse();
    const std::string_view body = std::string_view(trimmed).substr(versionPrefix.size());
    if (!isBase64UrlText(body))
        refuse();
    std::string sealed;
    try {
        sealed = platform::base64UrlDecode(body, false);
    } catch (const platform::Base64Error&) {
        refuse();
    }
    // This must precede the subtractions below, which are unsigned and would wrap on short input.
    // At the minimum of 41 bytes, boxLength is 17 and the link is 1 byte.
    if (sealed.size() < minDecodedBytes)
        refuse();

    const SecretKey key = boxKey(settings.keyText);
    const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
    const std::size_t boxLength = sealed.size() - nonceBytes;
    std::string link(boxLength - crypto_secretbox_MACBYTES, '\0');
    // The tag is verified here, so a different key text or a changed byte makes the call fail.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(link.data()), in + nonceBytes,
                                   boxLength, in, key.data()) != 0)
        refuse();
    if (!platform::isValidUtf8(link))
        refuse();
    // An opened box only shows that the key matched, so the link inside is still validated. It is
    // returned as sealed, without trimming.
    VelmoraOffer::parse(link, settings.publicRelayEndpoint);
    return link;
}

} // namespace marquell
