/*
 * Checks which offer links VelmoraOffer::parse accepts and what it reads from them, and that
 * formatLink and isValidCredential keep the same rules. The helpers build one valid offer as JSON,
 * let a case alter it, and put the base64url text of that JSON behind origin as the link's
 * fragment. A refusal counts only when it arrives as a RelayException with the code
 * invalid_velmora_offer. The cases share nothing but constants, because the offer is built anew
 * for each one, so their order does not matter.
 */
#include "marquell/velmora_transport.h"

#include "marquell/service_endpoints.h"
#include "marquell/velmora_error.h"
#include "platform/base64.h"
#include "platform/json.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

using namespace marquell;
namespace json = platform::json;

namespace {

const std::string origin = "https://service.tarnhollow.com";
// Passed to parse as the endpoint for which TLS is the default. In the cases below, an offer whose
// useTls is missing or null gets TLS when its endpoint is this one, host and port together.
const std::string publicEndpoint = "service.tarnhollow.com:443";

// Gives 32 bytes that count up from start, each cut down to one byte. A negative start wraps: -6
// gives the bytes fa to ff and then 0 to 25.
std::string bytes32(int start) {
    std::string bytes;
    for (int i = 0; i < 32; ++i)
        bytes.push_back(static_cast<char>(start + i));
    return bytes;
}

// Encodes the bytes 100 to 131 as 43 characters without padding. They carry 43 * 6 = 258 bits, two
// more than the 256 of the bytes, and a canonical text has those two bits at zero.
const std::string token = platform::base64UrlEncode(bytes32(100));

// Builds the valid offer from which the cases start. The key is standard base64 with padding while
// the token is unpadded base64url, and parse does not take one form in place of the other.
json::object baseOffer() {
    json::object relay;
    relay["endpoint"] = "relay.example.test:443";
    relay["useTls"] = true;
    json::object offer;
    offer["v"] = 2;
    offer["serverId"] = "desktop-server-1";
    offer["daemonPublicKeyB64"] = platform::base64Encode(bytes32(0));
    offer["pairingToken"] = token;
    offer["relay"] = std::move(relay);
    return offer;
}

// Encodes the text exactly as given, so a test can also wrap something that is not JSON or not an
// object. The payload carries no padding.
std::string linkOf(const std::string& jsonText) {
    return origin + "/#offer=" + platform::base64UrlEncode(jsonText);
}

std::string linkOf(const json::object& offer) {
    return linkOf(platform::dumpJson(offer));
}

// Returns a reference into the offer, so an assignment through it changes the offer itself. It
// needs a relay member that is still an object, so it does not suit a case that removes or
// replaces relay.
json::object& relayOf(json::object& offer) {
    return offer["relay"].as_object();
}

// Passes only if parse throws a RelayException with the expected code. ADD_FAILURE records the
// failure without throwing, so the catch cannot hide an accepted link. An exception of another
// type leaves this function and ends the calling test.
void expectRefused(const std::string& link, const std::string& what) {
    try {
        VelmoraOffer::parse(link, publicEndpoint);
        ADD_FAILURE() << "accepted: " << what;
    } catch (const RelayException& error) {
        EXPECT_EQ(error.code(), "invalid_velmora_offer") << what;
    }
}

// One row of the table: change edits a fresh base offer in place before it is turned into a link.
struct OfferCase {
    const char* name;
    std::function<void(json::object&)> change;
    // None: refused. Otherwise the useTls that parsing gives.
    std::optional<bool> useTls;
};

// The returned function keeps its own copy of the text, because it runs long after the argument is
// gone.
std::function<void(json::object&)> endpoint(std::string text) {
    return [text](json::object& offer) { relayOf(offer)["endpoint"] = text; };
}

std::function<void(json::object&)> endpointWithoutTls(std::string text) {
    return [text](json::object& offer) {
        relayOf(offer)["endpoint"] = text;
        relayOf(offer).erase("useTls");
    };
}

std::function<void(json::object&)> member(std::string key, json::value value) {
    return [key, value](json::object& offer) { offer[key] = value; };
}

std::function<void(json::object&)> member(std::string key, const std::string& text) {
    return member(std::move(key), json::value(json::string(text)));
}

// A literal converts equally well to std::string and to json::value, so without this exact match a
// call such as member("v", "2") would be ambiguous. Wrapping the text as a json::value selects the
// first overload and ends the chain.
std::function<void(json::object&)> member(std::string key, const char* text) {
    return member(std::move(key), json::value(json::string(text)));
}

std::function<void(json::object&)> without(std::string key) {
    return [key](json::object& offer) { offer.erase(key); };
}

} // namespace

TEST(VelmoraOffer, OfferMembersFollowTheirRules) {
    // One byte below and one byte above the 32 that a key must have; both are well-formed base64,
    // so only the decoded length is wrong.
    const std::string key31 = platform::base64Encode(bytes32(0).substr(0, 31));
    const std::string key33 = platform::base64Encode(bytes32(0) + "x");
    // The token's last two bytes are 130 and 131, which encode as "goM". M is 001100 and N is
    // 001101, so the changed token has the same 32 bytes but a spare bit that is set.
    std::string nonCanonical = token;
    // "M" and "N" differ only in bits that the last character carries past the 32nd byte.
    nonCanonical.back() = nonCanonical.back() == 'M' ? 'N' : 'M';
    ASSERT_EQ(platform::base64UrlDecode(token).size(), 32u);

    // Accepted offers come first, refused ones after them. Several rows sit in pairs on both sides
    // of a limit: a server id of 256 or 257 bytes, port 1 or 0, port 65535 or 65536. The key in
    // the URL alphabet is padded, so that only its alphabet is wrong: its first bytes fa fb fc
    // give "-vv8" where standard base64 gives "+vv8". The base key would not do there, since its
    // text is the same in both alphabets.
    const OfferCase cases[] = {
        {"as written", [](json::object&) {}, true},
        {"without pairing token", without("pairingToken"), true},
        {"null pairing token", member("pairingToken", json::value(nullptr)), true},
        {"v as 2.0", member("v", 2.0), true},
        {"useTls false", [](json::object& o) { relayOf(o)["useTls"] = false; }, false},
        {"useTls null on the public endpoint",
         [](json::object& o) {
             // A null useTls counts as a missing one, so the endpoint decides and the result is
             // true.
             relayOf(o)["endpoint"] = publicEndpoint;
             relayOf(o)["useTls"] = nullptr;
         },
         true},
        {"no useTls on the public endpoint", endpointWithoutTls(publicEndpoint), true},
        {"no useTls, public host on another port",
         endpointWithoutTls("service.tarnhollow.com:8443"), false},
        {"no useTls, another host on 443", endpointWithoutTls("relay.example.test:443"), false},
        {"loopback IPv4", endpoint("127.0.0.1:9000"), true},
        {"IPv6 with port", endpoint("[::1]:8443"), true},
        {"IPv6 documentation address", endpoint("[2001:db8::7]:443"), true},
        {"port 1", endpoint("relay.example.test:1"), true},
        {"port 65535", endpoint("relay.example.test:65535"), true},
        {"extra members are ignored", member("note", "hello"), true},
        {"server id of 256 bytes", member("serverId", std::string(256, 's')), true},

        {"v 1", member("v", 1), std::nullopt},
        {"v as text", member("v", "2"), std::nullopt},
        {"v missing", without("v"), std::nullopt},
        {"empty server id", member("serverId", ""), std::nullopt},
        {"server id with a tab", member("serverId", "desk\ttop"), std::nullopt},
        {"server id with DEL", member("serverId", "desk\x7ftop"), std::nullopt},
        {"server id of 257 bytes", member("serverId", std::string(257, 's')), std::nullopt},
        {"server id a number", member("serverId", 7), std::nullopt},
        {"server id missing", without("serverId"), std::nullopt},
        {"31-byte key", member("daemonPublicKeyB64", key31), std::nullopt},
        {"33-byte key", member("daemonPublicKeyB64", key33), std::nullopt},
        {"key without padding",
         member("daemonPublicKeyB64", platform::base64Encode(bytes32(0), false)), std::nullopt},
        {"key in the URL alphabet",
         member("daemonPublicKeyB64", platform::base64UrlEncode(bytes32(250 - 256), true)),
         std::nullopt},
        {"key missing", without("daemonPublicKeyB64"), std::nullopt},
        {"pairing token of 42 characters", member("pairingToken", token.substr(0, 42)),
         std::nullopt},
        {"pairing token of 44 characters", member("pairingToken", token + "A"), std::nullopt},
        {"pairing token not canonical", member("pairingToken", nonCanonical), std::nullopt},
        {"pairing token a number", member("pairingToken", 5), std::nullopt},
        {"relay missing", without("relay"), std::nullopt},
        {"relay a text", member("relay", "relay.example.test:443"), std::nullopt},
        {"endpoint missing", [](json::object& o) { relayOf(o).erase("endpoint"); }, std::nullopt},
        {"endpoint a number", [](json::object& o) { relayOf(o)["endpoint"] = 443; }, std::nullopt},
        {"useTls as text", [](json::object& o) { relayOf(o)["useTls"] = "true"; }, std::nullopt},
        {"empty endpoint", endpoint(""), std::nullopt},
        {"bare host name", endpoint("relay.example.test"), std::nullopt},
        // A URL parser fills in 443 for these; the port must be written.
        {"bracketed IPv6 without port", endpoint("[::1]"), std::nullopt},
        {"bracketed IPv6 with empty port", endpoint("[::1]:"), std::nullopt},
        {"host with empty port", endpoint("relay.example.test:"), std::nullopt},
        {"IPv6 without brackets", endpoint("::1:443"), std::nullopt},
        {"IPvFuture", endpoint("[v1.fe]:443"), std::nullopt},
        {"IPv6 zone", endpoint("[fe80::1%25eth0]:443"), std::nullopt},
        {"unclosed bracket", endpoint("[::1:443"), std::nullopt},
        {"empty host", endpoint(":443"), std::nullopt},
        {"port 0", endpoint("relay.example.test:0"), std::nullopt},
        {"port 65536", endpoint("relay.example.test:65536"), std::nullopt},
        {"signed port", endpoint("relay.example.test:+443"), std::nullopt},
        {"port with letters", endpoint("relay.example.test:44x"), std::nullopt},
        {"path", endpoint("relay.example.test:443/ws"), std::nullopt},
        {"root path", endpoint("relay.example.test:443/"), std::nullopt},
        {"query", endpoint("relay.example.test:443?a=b"), std::nullopt},
        {"fragment", endpoint("relay.example.test:443#x"), std::nullopt},
        {"user information", endpoint("user@relay.example.test:443"), std::nullopt},
        {"user and password", endpoint("user:pw@relay.example.test:443"), std::nullopt},
        {"wss scheme", endpoint("wss://relay.example.test:443"), std::nullopt},
        {"https scheme", endpoint("https://relay.example.test:443"), std::nullopt},
        {"space in host", endpoint("relay example:443"), std::nullopt},
        {"percent in host", endpoint("relay%2eexample:443"), std::nullopt},
        {"non-ASCII host", endpoint("r\xc3\xa9lay.test:443"), std::nullopt},
    };
    for (const auto& test : cases) {
        json::object offer = baseOffer();
        test.change(offer);
        const std::string link = linkOf(offer);
        // This asks whether a value is present, not what it is: a case holding false goes on to be
        // parsed and must yield useTls false.
        if (!test.useTls) {
            expectRefused(link, test.name);
            continue;
        }
        // An unexpected exception is recorded under the case's name, so the remaining rows still
        // run.
        try {
            const VelmoraOffer parsed = VelmoraOffer::parse(link, publicEndpoint);
            EXPECT_EQ(parsed.useTls, *test.useTls) << test.name;
            // The endpoint must come back exactly as written, for example "[::1]:8443" with its
            // brackets and port.
            EXPECT_EQ(parsed.endpoint, std::string(relayOf(offer)["endpoint"].as_string()))
                << test.name;
        } catch (const std::exception& error) {
            ADD_FAILURE() << test.name << ": " << error.what();
        }
    }
}

TEST(VelmoraOffer, LinkLevelJunkIsRefused) {
    const std::string good = linkOf(baseOffer());
    // Only the encoded part, 6 characters after the start of "offer=", so that the cases can put a
    // valid payload behind a wrong prefix.
    const std::string payload = good.substr(good.find("offer=") + 6);
    const struct {
        const char* name;
        std::string link;
    } cases[] = {
        {"no fragment", origin + "/"},
        {"empty fragment", origin + "/#"},
        {"another fragment key", origin + "/#offers=" + payload},
        {"fragment not at its start", origin + "/#x&offer=" + payload},
        {"query instead of fragment", origin + "/?offer=" + payload},
        {"not base64", origin + "/#offer=!!!!"},
        {"standard alphabet",
         origin + "/#offer=" + platform::base64Encode(platform::dumpJson(baseOffer()), false) +
             "+/"},
        {"impossible length", good + "A"},
        {"wrong padding", good + "==="},
        {"not JSON", linkOf("offer")},
        {"JSON array", linkOf("[1,2]")},
        {"JSON text", linkOf("\"x\"")},
        {"trailing text after JSON", linkOf(platform::dumpJson(baseOffer()) + "x")},
        {"malformed UTF-8 inside", linkOf(std::string("{\"v\":2,\"serverId\":\"\xc3\x28\"}"))},
        {"malformed UTF-8 outside", good + "\xff"},
        {"white space inside",
         origin + "/#offer=" + payload.substr(0, 10) + " " + payload.substr(10)},
        {"not a URI", "ht tp://exa mple/#offer=" + payload},
        {"empty", ""},
    };
    for (const auto& test : cases)
        expectRefused(test.link, test.name);
}

TEST(VelmoraOffer, PaddedPayloadAndSurroundingWhiteSpaceAreAccepted) {
    const std::string jsonText = platform::dumpJson(baseOffer());
    // Padding appears only when the byte count is not a multiple of 3. Without this check the
    // padded link could equal the unpadded one and the test would prove nothing.
    ASSERT_NE(jsonText.size() % 3, 0u);
    const std::string padded = origin + "/#offer=" + platform::base64UrlEncode(jsonText, true);
    EXPECT_EQ(VelmoraOffer::parse(padded, publicEndpoint).endpoint, "relay.example.test:443");
    EXPECT_EQ(VelmoraOffer::parse("\n  " + linkOf(baseOffer()) + " \t", publicEndpoint).endpoint,
              "relay.example.test:443");
}

TEST(VelmoraOffer, LinkLengthLimitIs8192Characters) {
    // Grow an ignored member until the link has exactly the length wanted.
    auto linkOfLength = [](std::size_t length) {
        // Unpadded base64 turns 3 bytes into 4 characters, so one more byte adds one or two
        // characters and some lengths are never reached. The prefix takes 38 characters: 8192
        // leaves 8154, which is 6115 bytes, and 8193 leaves 8155, which is 6116 bytes, so both
        // wanted lengths exist.
        for (std::size_t pad = 0; pad < 8192; ++pad) {
            json::object offer = baseOffer();
            offer["pad"] = std::string(pad, 'p');
            std::string link = linkOf(offer);
            if (link.size() == length)
                return link;
            // The link only grows with pad, so once it is too long the length was skipped. The
            // empty string returned then fails the size assertions below.
            if (link.size() > length)
                break;
        }
        return std::string();
    };
    const std::string longest = linkOfLength(8192);
    ASSERT_EQ(longest.size(), 8192u);
    EXPECT_NO_THROW(VelmoraOffer::parse(longest, publicEndpoint));
    const std::string tooLong = linkOfLength(8193);
    ASSERT_EQ(tooLong.size(), 8193u);
    expectRefused(tooLong, "8193 characters");
    // White space counts before it is trimmed.
    expectRefused(" " + longest, "8192 characters and a space");
    // Characters are UTF-16 units: 4096 two-unit code points count as 8192.
    std::string emoji;
    // Together 16388 bytes but 8194 UTF-16 units, two over the limit.
    for (int i = 0; i < 4097; ++i)
        emoji += "\xf0\x9f\x98\x80";
    expectRefused(emoji, "4097 emoji");
}

TEST(VelmoraOffer, FormattedLinksParseBackWithEveryMember) {
    OfferContents contents;
    contents.serverId = "desktop-server-1";
    contents.daemonPublicKey = bytes32(0);
    contents.pairingToken = token;
    // joinHostPort adds the brackets that an IPv6 host needs, giving "[::1]:8443".
    contents.relayEndpoint = joinHostPort("::1", 8443);
    contents.useTls = false;
    const std::string link = VelmoraOffer::formatLink(origin, contents);
    EXPECT_TRUE(link.starts_with(origin + "/#offer="));
    const VelmoraOffer parsed = VelmoraOffer::parse(link, publicEndpoint);
    EXPECT_EQ(parsed.endpoint, "[::1]:8443");
    EXPECT_FALSE(parsed.useTls);
    EXPECT_EQ(parsed.serverId, contents.serverId);
    EXPECT_EQ(parsed.daemonPublicKey, contents.daemonPublicKey);
    EXPECT_EQ(parsed.pairingToken, contents.pairingToken);

    // Members in the fixed order, compact.
    contents.relayEndpoint = "relay.example.test:443";
    contents.useTls = true;
    // The whole text is compared, which pins the order of members, the lack of spaces and the two
    // base64 forms: the key ends in "=", the token has no padding. Comparing with linkOf also pins
    // that the payload is unpadded.
    const std::string expected =
        "{\"v\":2,\"serverId\":\"desktop-server-1\",\"daemonPublicKeyB64\":"
        "\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\",\"pairingToken\":\"" +
        token + "\",\"relay\":{\"endpoint\":\"relay.example.test:443\",\"useTls\":true}}";
    EXPECT_EQ(VelmoraOffer::formatLink(origin, contents), linkOf(expected));
}

TEST(VelmoraOffer, CredentialsAreCanonicalUnpaddedBase64UrlOf32Bytes) {
    std::string nonCanonical = token;
    nonCanonical.back() = nonCanonical.back() == 'M' ? 'N' : 'M';
    EXPECT_EQ(platform::base64UrlDecode(token, false).size(), 32u);
    EXPECT_TRUE(VelmoraOffer::isValidCredential(token));
    EXPECT_TRUE(VelmoraOffer::isValidCredential(json::value(token)));
    // Apart from the first two and the empty text, these have the right 43 characters, so the
    // length alone cannot refuse them. They fail by a set spare bit or by a character outside the
    // URL alphabet.
    for (const std::string& text :
         {token.substr(0, 42), token + "A", nonCanonical, token.substr(0, 42) + "=",
          token.substr(0, 42) + "+", token.substr(0, 42) + "/", token.substr(0, 42) + ".",
          std::string(), std::string(43, ' ')})
        EXPECT_FALSE(VelmoraOffer::isValidCredential(text)) << text;
    // Null is no credential here, although parse accepts a null pairingToken in an offer. Values
    // of another JSON type give false and do not throw.
    EXPECT_FALSE(VelmoraOffer::isValidCredential(json::value(nullptr)));
    EXPECT_FALSE(VelmoraOffer::isValidCredential(json::value(42)));
    EXPECT_FALSE(VelmoraOffer::isValidCredential(json::value(json::array())));
}
