/*
 * Checks that a pairing link can be sealed into a text code and opened again, and that altered or
 * malformed codes are refused. A code is a prefix followed by the base64url form of nonce, tag and
 * ciphertext, so the helpers take it apart into bytes and build codes from changed ones. Exact
 * results need a fixed nonce, which is injected through the settings. Refused codes raise a
 * RelayException with one fixed error code, while an unusable key text raises
 * std::invalid_argument.
 */
#include "marquell/pairing_code.h"

#include "marquell/velmora_error.h"
#include "marquell/velmora_transport.h"
#include "platform/base64.h"
#include "platform/hashes.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <string>

using namespace marquell;

namespace {

// Known answers computed by a separate XSalsa20-Poly1305 written from the algorithm's definition
// (checked against the published NaCl secretbox vector), not by libsodium.
const std::string knownLink =
    "https://service.tarnhollow.com/"
    "#offer="
    "eyJ2IjoyLCJzZXJ2ZXJJZCI6ImRlc2t0b3Atc2VydmVyLTEiLCJkYWVtb25QdWJsaWNLZXlCNjQiOiJBQUVDQXdRRkJn"
    "Y0lDUW9MREEwT0R4QVJFaE1VRlJZWEdCa2FHeHdkSGg4PSIsInBhaXJpbmdUb2tlbiI6IlpHVm1aMmhwYW10c2JXNXZj"
    "SEZ5YzNSMWRuZDRlWHA3ZkgxLWY0Q0Jnb00iLCJyZWxheSI6eyJlbmRwb2ludCI6InJlbGF5LmV4YW1wbGUudGVzdDo0"
    "NDMiLCJ1c2VUbHMiOnRydWV9fQ";

// Default key text "quilmar-v1", nonce 00 01 .. 17.
const std::string knownCode =
    "quilmar-pair:v1:"
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXoZXEG8HvUYra7BDyYOh1DYss1-U1JJ00ypvgJfO_77gpjCCWkl57MvWOtBUj"
    "-NbOlD0h0a0GDC4BYTc3hLP-BotnrJp1voR9TRAoO9WZIB9TOwkmJvRfWrQF9e_mT067T9V93Rew87dn1xx5hXVb76UH"
    "CLKv2ZCXW5YefArUi2qJp6Yvy2VLpJjf1eKfE10JS3o9mbo66qksk1m4Ttjy_39XDSZCffNLn2_O7auIlUk7JR8onTdb"
    "9mU2C43T27vviRBF6zHASsNQduHHqRjrEoE0b5LB9yq0FH64ZYEGg3Cazf4P1COoVdDzm9K5j53_OOs0V0v-hUOPM2S9"
    "QSK8fP8vUwtnYoa-UvIjfx4qSF6jJ733NqUROriBy46-6UWyEhFfBgB-qGC8qqwxS4qjijD4eSCbGRCsnPlqlf13uHTH"
    "S8EfRiyIipo-x4S2mR7WIHS5vV-g_K56gcBV2JeeU0qcliw";

// Key text "0123456789", nonce of 24 bytes 0xff.
const std::string knownCodeOtherKey =
    "quilmar-pair:v1:"
    "________________________________5ALHvjocKAWN-8PCq-0uyEGNXHi5AdZy-CJ_ljWpNQQ7FSbC_o-69BeS-oA4"
    "npGPxxK89SAzVXJUXCtCe5vUVr0k1lpPwDuLSXf6dzKMxgZZ5R-ydOcOFeUMDPHtNqPtkKlbYvbkm8ntS9hw6Lk8nj9S"
    "RlfRUB3UOSqD97EOd_irk44pvLYJtnt-MJwv0ff10kqgeVAOD3FjCi9HsqB88XK0HbJNsMG76izRqEuQ3X_IqFCckFrd"
    "pXNJN0BYw04hHLDcsS3iILCKI4RKwaZZkKZ76Zytgtx3y-4HVGWZN3uGANg_TSwJYaNTfz2JBEA73n6MHIG6FKjERU83"
    "PqGfHuOHCnRaqdzf-WTSWF-OLme36j6AU4eMKLA4gFHnGZFgygdnfull4m9dA3IpPB9P3aQXJK3Um-4cn47iX3KHr-22"
    "MtW4BE3vJD8B6R6KJps9ihPZMbn_aSuG-LmLYmlko_KnUgM";

// Pins the nonce so that encode gives a repeatable code. The callback holds its own copy, since it
// runs after this parameter is gone, and checks that the encoder asks for exactly that many bytes.
PairingSettings fixedNonce(std::string nonce, std::string keyText = "quilmar-v1") {
    PairingSettings settings;
    settings.keyText = std::move(keyText);
    settings.nonceSource = [nonce](std::size_t count) {
        EXPECT_EQ(count, nonce.size());
        return nonce;
    };
    return settings;
}

std::string countingNonce() {
    std::string nonce;
    for (int i = 0; i < 24; ++i)
        nonce.push_back(static_cast<char>(i));
    return nonce;
}

// Passes only when decode throws a RelayException with the expected code. A normal return is
// recorded as a failure, and an exception of another type escapes and fails the test as well.
void expectRefused(const std::string& code, const PairingSettings& settings = {}) {
    try {
        PairingCode::decode(code, settings);
        ADD_FAILURE() << "accepted: " << code.substr(0, 80);
    } catch (const RelayException& error) {
        EXPECT_EQ(error.code(), "invalid_velmora_offer");
    }
}

std::string decodedBytes(const std::string& code) {
    return platform::base64UrlDecode(code.substr(PairingCode::versionPrefix.size()));
}

// Altered bytes are encoded afresh here, so the prefix and alphabet stay valid and a refusal must
// come from the contents or their length.
std::string codeOf(const std::string& bytes) {
    return std::string(PairingCode::versionPrefix) + platform::base64UrlEncode(bytes);
}

// A box that opens under the default key but holds `content` instead of a valid link.
std::string sealedUnderDefaultKey(const std::string& content) {
    // The secretbox key is the 32-byte SHA-256 digest of the key text, not the text itself.
    const std::string key = platform::sha256("quilmar-v1");
    const std::string nonce = countingNonce();
    // crypto_secretbox_easy writes the 16-byte tag and then ciphertext as long as the content, so
    // one byte of content needs 17 bytes.
    std::string box(crypto_secretbox_MACBYTES + content.size(), '\0');
    crypto_secretbox_easy(reinterpret_cast<unsigned char*>(box.data()),
                          reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                          reinterpret_cast<const unsigned char*>(nonce.data()),
                          reinterpret_cast<const unsigned char*>(key.data()));
    return codeOf(nonce + box);
}

} // namespace

// Comparing whole codes pins key derivation, layout and text form. A round trip alone would miss a
// change made alike in encode and decode.
TEST(PairingCode, KnownKeysAndNoncesGiveExactCodes) {
    EXPECT_EQ(PairingCode::encode(knownLink, fixedNonce(countingNonce())), knownCode);
    EXPECT_EQ(PairingCode::encode(knownLink, fixedNonce(std::string(24, '\xff'), "0123456789")),
              knownCodeOtherKey);
    EXPECT_EQ(PairingCode::decode(knownCode), knownLink);
    PairingSettings otherKey;
    otherKey.keyText = "0123456789";
    EXPECT_EQ(PairingCode::decode(knownCodeOtherKey, otherKey), knownLink);
}

TEST(PairingCode, LayoutIsNonceThenTagThenCiphertext) {
    const std::string bytes = decodedBytes(knownCode);
    ASSERT_EQ(bytes.size(), 24 + 16 + knownLink.size());
    EXPECT_EQ(bytes.substr(0, 24), countingNonce());
}

TEST(PairingCode, EveryFlippedBitIsRefused) {
    // Tampering anywhere (nonce, tag or ciphertext) must keep the box shut.
    const std::string bytes = decodedBytes(knownCode);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string tampered = bytes;
            tampered[i] = static_cast<char>(tampered[i] ^ (1 << bit));
            expectRefused(codeOf(tampered));
        }
    }
}

TEST(PairingCode, TruncatedOrExtendedCodesAreRefused) {
    const std::string bytes = decodedBytes(knownCode);
    // Covers an empty box, boxes too short for nonce and tag, and longer ones whose tag no longer
    // matches.
    for (std::size_t length = 0; length < bytes.size(); ++length)
        expectRefused(codeOf(bytes.substr(0, length)));
    expectRefused(codeOf(bytes + std::string(1, '\0')));
    // Characters cut from the text: lengths that no byte count gives, or a shorter box.
    for (std::size_t cut = 1; cut <= 4; ++cut)
        expectRefused(knownCode.substr(0, knownCode.size() - cut));
}

TEST(PairingCode, WrongKeyTextIsRefused) {
    PairingSettings other;
    // Also ten ASCII characters, so the key text is acceptable and the refusal comes from opening
    // the box under the wrong key.
    other.keyText = "quilmar-v2";
    expectRefused(knownCode, other);
}

TEST(PairingCode, WrongVersionOrPrefixOrAlphabetIsRefused) {
    const std::string body = knownCode.substr(PairingCode::versionPrefix.size());
    // The elements must share one type, hence the explicit std::string around the bare prefix.
    // Replacing the character at index 40 keeps the length, so those rows test the alphabet alone.
    for (const std::string& code : {
             "quilmar-pair:v2:" + body,
             "quilmar-pair:V1:" + body,
             "quilmar-pair:v1" + body,
             "quilmar-pair:" + body,
             "Quilmar-pair:v1:" + body,
             std::string("quilmar-pair:v1:"),
             "quilmar-pair:v1:" + body + "=",
             "quilmar-pair:v1:" + body.substr(0, 40) + " " + body.substr(40),
             "quilmar-pair:v1:" + body.substr(0, 40) + "+" + body.substr(41),
             "quilmar-pair:v1:" + body.substr(0, 40) + "/" + body.substr(41),
             "quilmar-pair:v1: " + body,
         })
        expectRefused(code);
}

// These boxes pass authentication, so the refusal shows that decode also checks the text it has
// opened.
TEST(PairingCode, ABoxThatOpensMustHoldAValidLink) {
    expectRefused(sealedUnderDefaultKey("x"));
    expectRefused(sealedUnderDefaultKey("https://service.tarnhollow.com/"));
    expectRefused(sealedUnderDefaultKey(std::string("\xc3\x28", 2)));
    // The smallest box that opens, and the check that follows refuses its content.
    EXPECT_EQ(decodedBytes(sealedUnderDefaultKey("x")).size(), PairingCode::minDecodedBytes);
}

TEST(PairingCode, BareLinksAreCheckedAndTrimmed) {
    EXPECT_EQ(PairingCode::decode("  \n" + knownLink + "\t "), knownLink);
    expectRefused("https://service.tarnhollow.com/#offer=AAAA");
    expectRefused("not a link at all");
    expectRefused("");
}

TEST(PairingCode, LengthIsLimitedBeforeTrimming) {
    // Fills the input to exactly maxCodeLength. One more space is refused although trimming would
    // leave the same code, so the raw length is what counts.
    const std::string padding(PairingCode::maxCodeLength - knownCode.size(), ' ');
    EXPECT_EQ(PairingCode::decode(padding + knownCode), knownLink);
    expectRefused(padding + " " + knownCode);
}

TEST(PairingCode, EncodingTrimsChecksAndUsesFreshNonces) {
    // Both inputs trim to the same link and no nonceSource is set, so the codes can differ only
    // through the nonce.
    const std::string first = PairingCode::encode(" " + knownLink + "\n");
    const std::string second = PairingCode::encode(knownLink);
    EXPECT_NE(first, second);
    EXPECT_NE(decodedBytes(first).substr(0, 24), decodedBytes(second).substr(0, 24));
    EXPECT_EQ(PairingCode::decode(first), knownLink);
    EXPECT_EQ(PairingCode::decode(second), knownLink);

    EXPECT_THROW(PairingCode::encode("https://service.tarnhollow.com/#offer=e30"), RelayException);
    EXPECT_THROW(PairingCode::encode(knownCode), RelayException);
}

TEST(PairingCode, KeyTextMustBeTenAsciiCharacters) {
    // The texts have 5, 11 and 10 bytes. The last has the right length, its final character taking
    // two bytes, so the ASCII rule must refuse it.
    for (const std::string& keyText :
         {std::string("short"), std::string("elevenchars"), std::string("quilmar-\xc3\xa9", 10)}) {
        PairingSettings settings;
        settings.keyText = keyText;
        EXPECT_THROW(PairingCode::encode(knownLink, settings), std::invalid_argument) << keyText;
    }
}
