/*
 * Exercises the device registry through its public calls, with an in-memory save log for a disk
 * and a clock that the tests set. Each registry that the fixture opens hands its snapshots to the
 * same SaveLog, which can hold a save at a gate or make it fail, so a test can look at the
 * registry before, during and after a save. Snapshots taken from the log, or built by the
 * stored-record helpers, are fed back into `open` to check what a later start would accept. The
 * gate is switched on only after a registry is open, because opening without stored data saves
 * first and would wait there.
 */
#include "tolvane/host/device_access.h"

#include "marquell/velmora_transport.h"
#include "platform/async/completion.h"
#include "platform/base64.h"
#include "platform/hashes.h"
#include "platform/json.h"
#include "testing/test_main/await.h"
#include "testing/test_main/failure_code.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace tolvane::host;
namespace json = platform::json;
using testing_support::await;
using testing_support::failureCode;
using testing_support::spinUntil;

namespace {

// `attempts` grows when a save begins and `saved` when it succeeds, so comparing the two shows
// saves that are held or have failed.
struct SaveLog {
    std::vector<json::object> attempts;
    std::vector<json::object> saved;
    int failuresLeft = 0;
    bool gated = false;
    // One gate for each save being held, oldest first.
    std::vector<platform::Completion<void>> gates;
    int running = 0;
    // The highest number of saves that were under way together; 1 means that they never
    // overlapped.
    int maxRunning = 0;

    // Lets the oldest held save go on. A call with nothing held is a test failure and leaves the
    // log untouched.
    void releaseNext() {
        ASSERT_FALSE(gates.empty());
        gates.front().complete();
        gates.erase(gates.begin());
    }
};

// Plays the disk. The log is taken as a shared pointer by value, so it stays alive while the
// coroutine waits at its gate.
QCoro::Task<void> recordSave(std::shared_ptr<SaveLog> log, json::object snapshot) {
    log->attempts.push_back(snapshot);
    ++log->running;
    log->maxRunning = std::max(log->maxRunning, log->running);
    if (log->gated) {
        platform::Completion<void> gate;
        log->gates.push_back(gate);
        auto released = gate.future();
        co_await released;
    }
    // Lowered before the possible throw, so that a failed save doesn't go on counting as running.
    --log->running;
    // Whether a save fails is settled after its gate opens, so a test can hold a save first and
    // have it fail on release.
    if (log->failuresLeft > 0) {
        --log->failuresLeft;
        throw std::runtime_error("disk full");
    }
    log->saved.push_back(std::move(snapshot));
}

// The callback shares ownership of the log, so a registry may outlive the test's own pointer to
// it.
DeviceAccessRegistry::SaveCallback saverFor(const std::shared_ptr<SaveLog>& log) {
    return [log](json::object snapshot) { return recordSave(log, std::move(snapshot)); };
}

// The time sits behind a shared pointer because `options` gives the registry a function holding a
// copy of that pointer. Changing `*clock.millis` in a test therefore moves the clock of registries
// that are already open.
struct Clock {
    std::shared_ptr<std::int64_t> millis = std::make_shared<std::int64_t>(1'700'000'000'000);
    DeviceAccessRegistry::Options options() const {
        DeviceAccessRegistry::Options options;
        options.now = [m = millis] { return DeviceTime(std::chrono::milliseconds(*m)); };
        return options;
    }
};

// Builds a well-formed token of 32 bytes that is the same for the same number. The low 16 bits of
// `i` go into the first two bytes, low byte first: 300 gives 0x2c and 0x01. Numbers below 65536
// therefore don't collide.
std::string tokenNumber(int i) {
    std::string bytes(32, '\x5a');
    bytes[0] = static_cast<char>(i & 0xff);
    bytes[1] = static_cast<char>((i >> 8) & 0xff);
    return platform::base64UrlEncode(bytes);
}

// Builds a record that passes the format check, for the cases to spoil one member at a time. The
// pairing time of 1000 lies before the last connection at 2000, which leaves 2001 as the first
// pairing time out of order.
json::object storedRecord(int i, std::string clientId, bool revoked, std::int64_t number) {
    json::object record;
    record["deviceId"] = tokenNumber(i);
    record["clientId"] = std::move(clientId);
    record["tokenHash"] = platform::sha256Hex("connection-" + std::to_string(i));
    record["number"] = number;
    record["platform"] = "android";
    record["pairedAt"] = 1000;
    record["lastConnectedAt"] = 2000;
    record["revoked"] = revoked;
    return record;
}

json::object storedWith(json::array devices) {
    json::object stored;
    stored["version"] = 1;
    stored["pairingToken"] = tokenNumber(9999);
    // With records numbered from 1 without gaps, this is the lowest value the format accepts:
    // three records give 4.
    stored["nextNumber"] = static_cast<std::int64_t>(devices.size()) + 1;
    stored["devices"] = std::move(devices);
    return stored;
}

// Covers the combinations that matter: a client with both a revoked and an active record, and a
// second client with an active one.
json::object threeRecords() {
    json::array devices;
    devices.push_back(storedRecord(1, "phone-a", true, 1));
    devices.push_back(storedRecord(2, "phone-a", false, 2));
    devices.push_back(storedRecord(3, "phone-b", false, 3));
    return storedWith(std::move(devices));
}

class DeviceAccessTest : public ::testing::Test {
protected:
    // Without an argument the registry starts fresh and saves at once; with one it loads the given
    // value. Both kinds write to the same log, so counts carry over between registries within a
    // test.
    std::shared_ptr<DeviceAccessRegistry> open(std::optional<json::value> stored = std::nullopt) {
        return await(DeviceAccessRegistry::open(saverFor(log), std::move(stored), clock.options()));
    }

    // Reads the registry's current pairing token at the call, so it goes on working after a
    // renewal. Tests of an expired token call `authorize` themselves.
    DeviceAuthorization pair(DeviceAccessRegistry& registry, const std::string& clientId,
                             std::optional<std::string> platform = std::nullopt) {
        return await(registry.authorize(clientId, std::nullopt, registry.pairingToken(),
                                        std::move(platform)));
    }

    // Sends a connection token and no pairing token, since a hello with both is refused.
    DeviceAuthorization reconnect(DeviceAccessRegistry& registry, const std::string& clientId,
                                  const std::string& connectionToken,
                                  std::optional<std::string> platform = std::nullopt) {
        return await(
            registry.authorize(clientId, connectionToken, std::nullopt, std::move(platform)));
    }

    std::shared_ptr<SaveLog> log = std::make_shared<SaveLog>();
    Clock clock;
};

} // namespace

TEST_F(DeviceAccessTest, OpenWithoutStoredObjectSavesAFreshRegistryFirst) {
    auto registry = open();
    ASSERT_EQ(log->saved.size(), 1u);
    const json::object& first = log->saved[0];
    // Compares the whole text, so the order of the members and the absence of others are checked
    // as well.
    EXPECT_EQ(platform::dumpJson(first), "{\"version\":1,\"pairingToken\":\"" +
                                             registry->pairingToken() +
                                             "\",\"nextNumber\":1,\"devices\":[]}");
    EXPECT_TRUE(marquell::VelmoraOffer::isValidCredential(registry->pairingToken()));
    EXPECT_TRUE(registry->devices().empty());

    // If the first save fails, `open` fails too, and the caller gets no registry whose pairing
    // token would be lost at the next start.
    log->failuresLeft = 1;
    EXPECT_THROW(open(), std::runtime_error);
}

TEST_F(DeviceAccessTest, StoredFormatIsCheckedStrictly) {
    using Change = std::function<void(json::object&)>;
    // Turns a change to one record into a change to the whole stored object. `device(1,
    // set("revoked", true))` touches only the second of the three records.
    auto device = [](int index, Change change) -> Change {
        return [index, change](json::object& stored) {
            change(stored["devices"].as_array()[index].as_object());
        };
    };
    auto set = [](std::string key, json::value value) -> Change {
        return [key, value](json::object& object) { object[key] = value; };
    };
    auto erase = [](std::string key) -> Change {
        return [key](json::object& object) { object.erase(key); };
    };
    // Each case makes one change to a fresh copy of the three records, so a refusal can be put
    // down to that change alone.
    const struct {
        const char* name;
        Change change;
        bool accepted;
    } cases[] = {
        {"as written", [](json::object&) {}, true},
        {"two revoked records of one client", device(1, set("revoked", true)), true},
        {"two active records of one client", device(2, set("clientId", json::string("phone-a"))),
         false},
        {"platform null", device(0, set("platform", nullptr)), true},
        {"times at the upper bound",
         [](json::object& stored) {
             // Both times are raised together, because a pairing time later than the last
             // connection is refused for a reason of its own.
             auto& record = stored["devices"].as_array()[0].as_object();
             record["pairedAt"] = DeviceAccessRegistry::maxTime;
             record["lastConnectedAt"] = DeviceAccessRegistry::maxTime;
         },
         true},
        {"unknown members", set("extra", 1), true},

        {"version 2", set("version", 2), false},
        {"version as text", set("version", json::string("1")), false},
        {"version 1.0", set("version", 1.0), false},
        {"version missing", erase("version"), false},
        {"pairing token missing", erase("pairingToken"), false},
        {"pairing token of 42 characters",
         set("pairingToken", json::string(tokenNumber(1).substr(0, 42))), false},
        // Records forgotten to make room leave the next number ahead of the record count.
        {"next number ahead of the records", set("nextNumber", 5), true},
        {"next number at its bound", set("nextNumber", DeviceAccessRegistry::maxNumber), true},
        {"next number past its bound", set("nextNumber", DeviceAccessRegistry::maxNumber + 1),
         false},
        {"next number too low", set("nextNumber", 3), false},
        {"next number as text", set("nextNumber", json::string("4")), false},
        {"devices missing", erase("devices"), false},
        {"devices an object", set("devices", json::object()), false},
        {"device not an object", [](json::object& stored) { stored["devices"].as_array()[1] = 7; },
         false},
        {"device id invalid", device(0, set("deviceId", json::string("short"))), false},
        {"device id repeated", device(1, set("deviceId", json::string(tokenNumber(1)))), false},
        {"client id empty", device(0, set("clientId", json::string(""))), false},
        {"client id with a line break", device(0, set("clientId", json::string("a\nb"))), false},
        {"client id with DEL", device(0, set("clientId", json::string("a\x7f"))), false},
        {"client id of 257 bytes", device(0, set("clientId", json::string(std::string(257, 'c')))),
         false},
        {"client id missing", device(0, erase("clientId")), false},
        {"token hash in capitals", device(0, set("tokenHash", json::string(std::string(64, 'A')))),
         false},
        {"token hash of 63 digits", device(0, set("tokenHash", json::string(std::string(63, 'a')))),
         false},
        {"number 0", device(0, set("number", 0)), false},
        {"number repeated", device(1, set("number", 1)), false},
        {"number not below next number", device(2, set("number", 4)), false},
        {"number as double", device(2, set("number", 3.0)), false},
        {"platform outside the list", device(0, set("platform", json::string("beos"))), false},
        {"platform a number", device(0, set("platform", 3)), false},
        {"platform missing", device(0, erase("platform")), false},
        {"paired at negative", device(0, set("pairedAt", -1)), false},
        {"paired at after last connection", device(0, set("pairedAt", 2001)), false},
        {"time above the upper bound",
         device(0, set("lastConnectedAt", DeviceAccessRegistry::maxTime + 1)), false},
        {"last connection missing", device(0, erase("lastConnectedAt")), false},
        {"revoked as text", device(0, set("revoked", json::string("false"))), false},
        {"revoked missing", device(0, erase("revoked")), false},
    };
    for (const auto& test : cases) {
        json::object stored = threeRecords();
        test.change(stored);
        // The expected text "no failure" stands for an open that threw nothing, so accepted and
        // refused cases share one comparison.
        const std::string code = failureCode([&] { open(json::value(stored)); });
        EXPECT_EQ(code, test.accepted ? "no failure" : "device_registry_invalid") << test.name;
    }
    EXPECT_EQ(failureCode([&] { open(json::value(json::array())); }), "device_registry_invalid");
    // A stored null isn't the same as no stored value. The latter makes a fresh registry, while
    // null is refused and can't silently wipe the pairings.
    EXPECT_EQ(failureCode([&] { open(json::value(nullptr)); }), "device_registry_invalid");
    // Opening a stored registry writes nothing.
    EXPECT_TRUE(log->attempts.empty());
}

// Whoever holds the pairing code can fill the registry with revoked records (each pairing of a
// client revokes its last one); a full registry must not refuse pairings for good.
TEST_F(DeviceAccessTest, AFullRegistryForgetsItsOldestRevokedRecordsToPair) {
    // Starts at 20000 to stay clear of the device ids, which use the same helper with the numbers
    // 1 to 4097.
    auto connectionToken = [](int i) { return tokenNumber(20000 + i); };
    json::array devices;
    for (int i = 1; i <= 4096; ++i) {
        // Records 1 to 3 are revoked and the other 4093 are active, so there is room for exactly
        // three new clients.
        auto record = storedRecord(i, "phone-" + std::to_string(i), i <= 3, i);
        // Replaces the helper's hash with one of a well-formed token, so that the test can
        // reconnect as any of these phones.
        record["tokenHash"] = connectionTokenHash(connectionToken(i));
        devices.push_back(std::move(record));
    }
    auto registry = open(json::value(storedWith(devices)));
    const auto paired = pair(*registry, "new-phone");
    EXPECT_TRUE(registry->isAuthorized(paired));
    const auto& saved = log->saved.back();
    const auto& list = saved.at("devices").as_array();
    ASSERT_EQ(list.size(), 4096u);
    // Record 1 was dropped and the new one added at the end, so the count stays at 4096 while the
    // numbers now run from 2 to 4097.
    EXPECT_EQ(list.front().at("number").as_int64(), 2) << "the oldest revoked record went";
    EXPECT_EQ(list.back().at("number").as_int64(), 4097) << "numbers are not reused";
    EXPECT_EQ(saved.at("nextNumber").as_int64(), 4098);
    EXPECT_FALSE(registry->clientIdForDevice(tokenNumber(1)));
    // The numbers no longer begin at 1 and the next one is ahead of the record count, which the
    // format check has to allow.
    EXPECT_NO_THROW(open(json::value(saved))) << "the registry opens again";

    // A forgotten device is unknown; a revoked one that is kept is still told it is revoked.
    EXPECT_EQ(failureCode([&] { reconnect(*registry, "phone-1", connectionToken(1)); }),
              "device_authorization_required");
    EXPECT_EQ(failureCode([&] { reconnect(*registry, "phone-2", connectionToken(2)); }),
              "device_revoked");

    // These two pairings use up the remaining revoked records, 2 and 3.
    pair(*registry, "second-phone");
    pair(*registry, "third-phone");
    // Taken just before the refusal, to show that a full registry turns a phone away without
    // writing anything.
    const auto saves = log->attempts.size();
    EXPECT_EQ(failureCode([&] { pair(*registry, "fourth-phone"); }), "device_registry_full")
        << "every record is in use";
    EXPECT_EQ(log->attempts.size(), saves);
    EXPECT_EQ(registry->devices().size(), 4096u);

    // A client pairing again revokes its record, which then makes room for the new one.
    const auto repaired = pair(*registry, "phone-100");
    EXPECT_TRUE(registry->isAuthorized(repaired));
    EXPECT_EQ(registry->devices().size(), 4096u);
    // The old record was forgotten and not merely revoked, so its token is now unknown. If the
    // record had been kept, the code would be "device_revoked".
    EXPECT_EQ(failureCode([&] { reconnect(*registry, "phone-100", connectionToken(100)); }),
              "device_authorization_required");

    // `devices` still holds the original 4096 records, so this makes 4097. The added record is
    // revoked and its number fits the next number of 4098, which leaves the count as the reason
    // for the refusal.
    devices.push_back(storedRecord(4097, "phone-x", true, 4097));
    EXPECT_EQ(failureCode([&] { open(json::value(storedWith(devices))); }),
              "device_registry_invalid");
}

TEST_F(DeviceAccessTest, PairingThenReconnectingKeepsOnlyTheTokenHash) {
    auto registry = open();
    const auto paired = pair(*registry, "phone-a", std::string("ios"));
    ASSERT_TRUE(paired.connectionToken);
    EXPECT_TRUE(marquell::VelmoraOffer::isValidCredential(*paired.connectionToken));
    EXPECT_TRUE(marquell::VelmoraOffer::isValidCredential(paired.deviceId));
    // The stored hash is the SHA-256 of the token's text, not of the bytes the text encodes.
    EXPECT_EQ(paired.tokenHash, platform::sha256Hex(*paired.connectionToken));
    EXPECT_TRUE(registry->isAuthorized(paired));
    EXPECT_EQ(registry->authorizationIdForClient("phone-a"), paired.deviceId);

    // The token is handed out once, in the answer to the pairing, and must not turn up anywhere in
    // what is written to disk.
    const std::string snapshot = platform::dumpJson(log->saved.back());
    EXPECT_EQ(snapshot.find(*paired.connectionToken), std::string::npos);
    const auto& record = log->saved.back().at("devices").as_array().at(0).as_object();
    EXPECT_EQ(platform::dumpJson(record),
              "{\"deviceId\":\"" + paired.deviceId +
                  "\",\"clientId\":\"phone-a\",\"tokenHash\":\"" + paired.tokenHash +
                  "\",\"number\":1,\"platform\":\"ios\",\"pairedAt\":1700000000000,"
                  "\"lastConnectedAt\":1700000000000,\"revoked\":false}");
    EXPECT_EQ(log->saved.back().at("nextNumber").as_int64(), 2);

    *clock.millis += 5000;
    // A platform outside the known list doesn't stop a reconnection; it is ignored and the earlier
    // "ios" stays. Storing it would produce a registry that fails the format check at the next
    // start.
    const auto again = reconnect(*registry, "phone-a", *paired.connectionToken, "beos");
    // A reconnecting phone already holds its token, so no new one is issued.
    EXPECT_FALSE(again.connectionToken);
    EXPECT_EQ(again.deviceId, paired.deviceId);
    EXPECT_TRUE(registry->isAuthorized(again));
    ASSERT_EQ(registry->devices().size(), 1u);
    EXPECT_EQ(registry->devices()[0].platform, "ios");
    EXPECT_EQ(registry->devices()[0].lastConnectedAt.time_since_epoch().count(), 1700000005000);

    reconnect(*registry, "phone-a", *paired.connectionToken, "linux");
    EXPECT_EQ(registry->devices()[0].platform, "linux");
    // The four are the fresh registry, the pairing and the two reconnections.
    EXPECT_EQ(log->saved.size(), 4u) << "every reconnection is saved";

    // The saved state opens again, and only the new registry's authorizations count there.
    auto reopened = open(json::value(log->saved.back()));
    // An authorization belongs to the registry that issued it, even where another one holds the
    // same records. After a restart a phone therefore has to say hello again.
    EXPECT_FALSE(reopened->isAuthorized(again));
    const auto there = reconnect(*reopened, "phone-a", *paired.connectionToken);
    EXPECT_TRUE(reopened->isAuthorized(there));
    EXPECT_EQ(reopened->devices()[0].number, 1);
}

TEST_F(DeviceAccessTest, HelloFailuresCarryTheirCodes) {
    auto registry = open();
    const auto paired = pair(*registry, "phone-a");
    const std::string token = *paired.connectionToken;
    const std::string pairing = registry->pairingToken();
    // Changes the first character to another valid one, so the token stays well formed and is
    // refused for being unknown, not for its shape.
    std::string otherToken = token;
    otherToken[0] = otherToken[0] == 'A' ? 'B' : 'A';
    const auto saves = log->attempts.size();

    // A client id or connection token that doesn't fit gets "device_authorization_required", while
    // a bad pairing token gets "pairing_offer_expired". An unusable client id comes first: with a
    // correct pairing token it still gives the former code.
    const struct {
        const char* name;
        std::string clientId;
        std::optional<std::string> connectionToken;
        std::optional<std::string> pairingToken;
        const char* code;
    } cases[] = {
        {"empty client id", "", token, std::nullopt, "device_authorization_required"},
        {"client id of 257 bytes", std::string(257, 'c'), std::nullopt, pairing,
         "device_authorization_required"},
        {"client id with a control character", "phone\x01", token, std::nullopt,
         "device_authorization_required"},
        {"client id with DEL", "phone\x7f", std::nullopt, pairing, "device_authorization_required"},
        {"client id not UTF-8", "phone\xff", std::nullopt, pairing,
         "device_authorization_required"},
        {"both tokens", "phone-a", token, pairing, "device_authorization_required"},
        {"neither token", "phone-a", std::nullopt, std::nullopt, "device_authorization_required"},
        {"malformed connection token", "phone-a", token.substr(1), std::nullopt,
         "device_authorization_required"},
        {"unknown connection token", "phone-a", otherToken, std::nullopt,
         "device_authorization_required"},
        {"token of another client", "phone-b", token, std::nullopt,
         "device_authorization_required"},
        {"wrong pairing token", "phone-b", std::nullopt, token, "pairing_offer_expired"},
        {"malformed pairing token", "phone-b", std::nullopt, pairing + "A",
         "pairing_offer_expired"},
        {"empty pairing token", "phone-b", std::nullopt, std::string(), "pairing_offer_expired"},
    };
    // Calls `authorize` directly, because the fixture's helpers can't send both tokens, neither,
    // or a wrong pairing token.
    for (const auto& test : cases)
        EXPECT_EQ(failureCode([&] {
                      await(registry->authorize(test.clientId, test.connectionToken,
                                                test.pairingToken, std::nullopt));
                  }),
                  test.code)
            << test.name;
    // The registry wasn't touched by any of the cases, so a stranger's hellos cause no writes.
    EXPECT_EQ(log->attempts.size(), saves) << "refusals save nothing";
    EXPECT_STREQ(DeviceAccessException("device_revoked").what(),
                 "DeviceAccessException(device_revoked)");
}

TEST_F(DeviceAccessTest, PairingAClientAgainRevokesItsEarlierDevice) {
    auto registry = open();
    // The three pairings take the numbers 1, 2 and 3. The third is for the first client again and
    // revokes number 1.
    const auto first = pair(*registry, "phone-a");
    const auto other = pair(*registry, "phone-b");
    const auto second = pair(*registry, "phone-a", std::string("android"));
    EXPECT_NE(first.deviceId, second.deviceId);
    EXPECT_FALSE(registry->isAuthorized(first));
    EXPECT_TRUE(registry->isAuthorized(second));
    EXPECT_TRUE(registry->isAuthorized(other));
    // The revoked record is kept, so the old token is still recognised and gets its own code
    // instead of counting as unknown.
    EXPECT_EQ(failureCode([&] { reconnect(*registry, "phone-a", *first.connectionToken); }),
              "device_revoked");
    EXPECT_NO_THROW(reconnect(*registry, "phone-a", *second.connectionToken));

    // The list leaves out the revoked record and keeps the order of pairing, so the second phone
    // comes first.
    const auto listed = registry->devices();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].deviceId, other.deviceId);
    EXPECT_EQ(listed[1].deviceId, second.deviceId);
    EXPECT_EQ(listed[1].number, 3);
    EXPECT_EQ(registry->authorizationIdForClient("phone-a"), second.deviceId);
    // Looking up a client by device id still works for a revoked device, unlike the lookup from
    // client to device above, which gives the active one.
    EXPECT_EQ(registry->clientIdForDevice(first.deviceId), "phone-a");
}

TEST_F(DeviceAccessTest, RefreshedPairingTokenRefusesTheOldOneOnly) {
    auto registry = open();
    const auto earlier = pair(*registry, "phone-a");
    const std::string oldToken = registry->pairingToken();
    await(registry->refreshPairing());
    EXPECT_NE(registry->pairingToken(), oldToken);
    // Renewal writes the new token out, so it also holds after a restart.
    EXPECT_EQ(std::string(log->saved.back().at("pairingToken").as_string()),
              registry->pairingToken());
    EXPECT_EQ(failureCode([&] {
                  await(registry->authorize("phone-b", std::nullopt, oldToken, std::nullopt));
              }),
              "pairing_offer_expired");
    // Connection tokens don't depend on the pairing token, so phones paired before the renewal
    // stay authorized and can come back.
    EXPECT_NO_THROW(reconnect(*registry, "phone-a", *earlier.connectionToken));
    EXPECT_TRUE(registry->isAuthorized(earlier));
    EXPECT_EQ(pair(*registry, "phone-b").clientId, "phone-b");
}

TEST_F(DeviceAccessTest, TimesStayWithinTheStoredRange) {
    auto registry = open();
    const auto paired = pair(*registry, "phone-a");
    *clock.millis -= 60'000;
    // The clock now stands a minute before the pairing. The last connection is raised to the
    // pairing time, since the stored format refuses a record that was paired after its last
    // connection.
    reconnect(*registry, "phone-a", *paired.connectionToken);
    EXPECT_EQ(registry->devices()[0].lastConnectedAt, registry->devices()[0].pairedAt);

    // A clock before the epoch or past the year 9999 would write a registry that no later start
    // could open.
    *clock.millis = -5;
    // A time of -5 is stored as 0, the lower end of the range.
    pair(*registry, "phone-b");
    *clock.millis = DeviceAccessRegistry::maxTime + 10;
    pair(*registry, "phone-c");
    // The snapshot holds records made at both ends of the range, and the format check accepts it.
    EXPECT_NO_THROW(open(json::value(log->saved.back())));
    EXPECT_EQ(registry->devices()[1].pairedAt.time_since_epoch().count(), 0);
    EXPECT_EQ(registry->devices()[2].pairedAt.time_since_epoch().count(),
              DeviceAccessRegistry::maxTime);
}

TEST_F(DeviceAccessTest, RevocationCutsOffBeforeSavingAndAnswersFalseForNothing) {
    auto registry = open();
    const auto paired = pair(*registry, "phone-a");
    const auto saves = log->attempts.size();
    // An unknown device id isn't an error: the answer is false and nothing is saved.
    EXPECT_FALSE(await(registry->revokeDevice(tokenNumber(77))));
    EXPECT_EQ(log->attempts.size(), saves);

    std::vector<std::pair<bool, std::size_t>> seen;
    // Notes at each call whether the phone still counts as authorized and how many saves have
    // finished, which gives the order of the cut-off and the save.
    registry->setChangeListener(
        [&] { seen.emplace_back(registry->isAuthorized(paired), log->saved.size()); });
    EXPECT_TRUE(await(registry->revokeDevice(paired.deviceId)));
    // The listener runs twice, first when the device is cut off and again once the save is done.
    // With two saves so far, from opening and pairing, it sees (false, 2) and then (false, 3).
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(false, saves)) << "refused before the save";
    EXPECT_EQ(seen[1], std::make_pair(false, saves + 1));
    EXPECT_TRUE(log->saved.back().at("devices").as_array()[0].as_object().at("revoked").as_bool());

    // Revoking again changes nothing, so it answers false and makes no further save.
    EXPECT_FALSE(await(registry->revokeDevice(paired.deviceId)));
    EXPECT_EQ(log->attempts.size(), saves + 1);
    EXPECT_TRUE(registry->devices().empty());
    EXPECT_FALSE(registry->isClientAuthorized("phone-a"));
    EXPECT_EQ(registry->clientIdForDevice(paired.deviceId), "phone-a");
    EXPECT_EQ(failureCode([&] { reconnect(*registry, "phone-a", *paired.connectionToken); }),
              "device_revoked");
    // Numbers are never reused.
    EXPECT_EQ(pair(*registry, "phone-a").tokenHash.size(), 64u);
    // The first entry listed is number 2, because number 1 belongs to the revoked record, which is
    // kept but not listed.
    EXPECT_EQ(registry->devices()[0].number, 2);
}

// A revoked phone that kept the pairing code would otherwise pair again at once.
TEST_F(DeviceAccessTest, RevokingADeviceRenewsThePairingTokenInTheSameSave) {
    auto registry = open();
    const auto paired = pair(*registry, "phone-a");
    const std::string kept = registry->pairingToken();
    EXPECT_FALSE(await(registry->revokeDevice(tokenNumber(77))));
    EXPECT_EQ(registry->pairingToken(), kept) << "nothing revoked, nothing renewed";

    // A pairing with the kept token that queues behind the revocation's save finds it expired.
    log->gated = true;
    // Both calls are made before any save is released, while the kept token is still the current
    // one. The pairing is refused all the same, so its token is checked when its turn comes and
    // not when it is called.
    auto revoking = platform::share(registry->revokeDevice(paired.deviceId));
    auto again = platform::share(registry->authorize("phone-a", std::nullopt, kept, {}));
    // The one gate is the revocation's save; the pairing behind it hasn't reached a save of its
    // own.
    ASSERT_TRUE(spinUntil([&] { return log->gates.size() == 1; }));
    log->releaseNext();
    ASSERT_TRUE(spinUntil([&] { return revoking.isDone() && again.isDone(); }));
    EXPECT_TRUE(revoking.result());
    EXPECT_EQ(failureCode([&] { again.result(); }), "pairing_offer_expired");
    // Equal counts mean that each save begun has also succeeded, so the refused pairing didn't
    // start one.
    EXPECT_EQ(log->attempts.size(), log->saved.size()) << "the refusal saved nothing";

    EXPECT_NE(registry->pairingToken(), kept);
    EXPECT_TRUE(marquell::VelmoraOffer::isValidCredential(registry->pairingToken()));
    const auto& saved = log->saved.back();
    // The new token and the revoked flag are in the same snapshot. If they were saved apart, a
    // stop between the two could leave a revoked phone with a pairing token that still works.
    EXPECT_EQ(std::string(saved.at("pairingToken").as_string()), registry->pairingToken());
    EXPECT_TRUE(saved.at("devices").as_array()[0].as_object().at("revoked").as_bool());
    EXPECT_EQ(failureCode([&] { reconnect(*registry, "phone-a", *paired.connectionToken); }),
              "device_revoked");
    // The gate has to be off here, because nothing would release the save of this last pairing.
    log->gated = false;
    EXPECT_TRUE(registry->isAuthorized(pair(*registry, "phone-a"))) << "the new token pairs";
}

TEST_F(DeviceAccessTest, FailedRevocationSaveKeepsTheDeviceRefusedAndTheRecordUnchanged) {
    auto registry = open();
    const auto paired = pair(*registry, "phone-a");
    const std::string pairing = registry->pairingToken();
    // Set after the pairing, so that the failure strikes the revocation's save.
    log->failuresLeft = 1;
    EXPECT_THROW(await(registry->revokeDevice(paired.deviceId)), std::runtime_error);
    // The renewal of the pairing token is dropped along with the failed save, so codes already
    // shown go on working.
    EXPECT_EQ(registry->pairingToken(), pairing);
    // The refusal is held apart from the record: the device is cut off in memory although its
    // record still reads as active.
    EXPECT_FALSE(registry->isAuthorized(paired));
    EXPECT_FALSE(registry->authorizationIdForClient("phone-a"));
    ASSERT_EQ(registry->devices().size(), 1u) << "still listed until saved as revoked";
    EXPECT_EQ(failureCode([&] { reconnect(*registry, "phone-a", *paired.connectionToken); }),
              "device_revoked");
    // The last successful snapshot is the one from the pairing, so a registry opened from it would
    // accept the device again.
    EXPECT_FALSE(log->saved.back().at("devices").as_array()[0].as_object().at("revoked").as_bool());
    // A second attempt goes through.
    EXPECT_TRUE(await(registry->revokeDevice(paired.deviceId)));
    // Once the second save succeeds the record is revoked as well, and the device leaves the list.
    EXPECT_TRUE(registry->devices().empty());
}

TEST_F(DeviceAccessTest, SavesRunOneAtATimeAndReadersSeeTheCommittedState) {
    auto registry = open();
    // Switched on after opening, since the first save of a fresh registry would otherwise wait for
    // a release that doesn't come.
    log->gated = true;
    const std::string pairing = registry->pairingToken();
    auto first = platform::share(registry->authorize("phone-a", std::nullopt, pairing, {}));
    auto second = platform::share(registry->authorize("phone-b", std::nullopt, pairing, {}));
    auto third = platform::share(registry->refreshPairing());

    ASSERT_TRUE(spinUntil([&] { return log->gates.size() == 1; }));
    // Gives a second save time to show up if the registry were to start one early. Without the
    // pause, the next check could pass simply because it ran too soon.
    testing_support::spinFor(std::chrono::milliseconds(20));
    EXPECT_EQ(log->gates.size(), 1u) << "the second save waits for the first";
    EXPECT_TRUE(registry->devices().empty()) << "nothing is visible before its save";
    log->releaseNext();
    // Waits for both the first call to finish and the next save to reach its gate. `releaseNext`
    // would fail the test if it ran before that gate existed.
    ASSERT_TRUE(spinUntil([&] { return first.isDone() && log->gates.size() == 1; }));
    EXPECT_EQ(registry->devices().size(), 1u);
    log->releaseNext();
    ASSERT_TRUE(spinUntil([&] { return second.isDone() && log->gates.size() == 1; }));
    // The renewal is now waiting in its save, and readers still get the old token until that save
    // has finished.
    EXPECT_EQ(registry->pairingToken(), pairing);
    log->releaseNext();
    await(third);
    EXPECT_NE(registry->pairingToken(), pairing);
    EXPECT_EQ(log->maxRunning, 1);
    EXPECT_EQ(first.result().clientId, "phone-a");
    // Numbers follow the order of the calls, so the second phone has number 2.
    EXPECT_EQ(registry->devices()[1].number, 2);
}

TEST_F(DeviceAccessTest, AFailingSaveFailsOnlyItsCallerAndChangesNothing) {
    auto registry = open();
    log->gated = true;
    // The failure is used up by the first save released, so the one queued behind it succeeds.
    log->failuresLeft = 1;
    const std::string pairing = registry->pairingToken();
    auto failing = platform::share(registry->authorize("phone-a", std::nullopt, pairing, {}));
    auto next = platform::share(registry->authorize("phone-b", std::nullopt, pairing, {}));
    ASSERT_TRUE(spinUntil([&] { return log->gates.size() == 1; }));
    log->releaseNext();
    // The second gate shows that the queue moves on after a failure instead of staying blocked or
    // failing with it.
    ASSERT_TRUE(spinUntil([&] { return failing.isDone() && log->gates.size() == 1; }));
    EXPECT_THROW(failing.result(), std::runtime_error);
    EXPECT_TRUE(registry->devices().empty());
    log->releaseNext();
    // This pairing was called while the first was still held, yet it is worked out from the state
    // without it, as the record number below shows.
    const auto paired = await(next);
    EXPECT_TRUE(registry->isAuthorized(paired));
    ASSERT_EQ(registry->devices().size(), 1u);
    EXPECT_EQ(registry->devices()[0].number, 1) << "the failed pairing took no number";
    EXPECT_FALSE(registry->isClientAuthorized("phone-a"));
}

TEST_F(DeviceAccessTest, ListenerErrorsAreSwallowedAndForgedAuthorizationsRefused) {
    auto registry = open();
    int calls = 0;
    const auto ticket = registry->setChangeListener([&] {
        ++calls;
        // The pairing below has to succeed in spite of this, because its save is already done when
        // the listener hears of it.
        throw std::runtime_error("listener broke");
    });
    EXPECT_EQ(registry->changeListenerTicket(), ticket);
    const auto paired = pair(*registry, "phone-a");
    EXPECT_EQ(calls, 1);
    // Each call to set a listener gives a higher ticket, even when it only clears the listener. A
    // holder can compare tickets to see whether its own listener is still the current one.
    EXPECT_GT(registry->setChangeListener({}), ticket);

    DeviceAuthorization forged = paired;
    // Changes the last hex digit to a different one, so the hash keeps its length and form and
    // only its value is wrong.
    forged.tokenHash.back() = forged.tokenHash.back() == '0' ? '1' : '0';
    EXPECT_FALSE(registry->isAuthorized(forged));
    forged = paired;
    forged.clientId = "phone-b";
    EXPECT_FALSE(registry->isAuthorized(forged));
    forged = paired;
    // Alters which registry the authorization claims to come from. The other members still match
    // the record, so this shows that the issuer is compared too.
    forged.issuer += 1000;
    EXPECT_FALSE(registry->isAuthorized(forged));
    forged = paired;
    forged.deviceId = tokenNumber(5);
    EXPECT_FALSE(registry->isAuthorized(forged));
    // The genuine authorization still holds, so the refusals above came from the altered members
    // and changed nothing in the registry.
    EXPECT_TRUE(registry->isAuthorized(paired));
}
