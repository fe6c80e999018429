#include "tests/tolvane/extensions/push/push_fixture.h"

#include "platform/async/completion.h"
#include "platform/base64.h"
#include "testing/test_main/await.h"
#include "testing/test_main/captured_log.h"
#include "testing/test_main/failure_code.h"

#include <QDir>
#include <QFileInfo>

namespace push_test {
namespace {

using testing_support::await;

// How long a confirmed registration lasts, in milliseconds: 48 hours × 3,600 seconds × 1,000 =
// 172,800,000.
constexpr std::int64_t life = 172'800'000;

std::string statusOf(const json::object& answer) {
    return std::string(answer.at("status").as_string());
}

// The body expected of a send. Tests compare it as an object, and equality of Boost.JSON objects
// ignores the order of members, so the order used here does not matter.
json::object sendBody(const std::string& secret, const std::string& reason,
                      const std::string& agentId) {
    json::object body;
    body["secret"] = secret;
    body["reason"] = reason;
    body["serverId"] = "server-1";
    body["agentId"] = agentId;
    return body;
}

// A stored record as the file holds it, for files a test writes itself.
json::object storedRecord(const std::string& secret, const std::string& clientId,
                          std::optional<std::string> deviceId, std::int64_t expiresAt) {
    json::object record;
    // Sealed with the key folder the fixture has set, the same one the store under test uses, so
    // the store can open it. Base64 makes the sealed bytes fit into JSON text.
    record["protectedSecret"] = platform::base64Encode(platform::protectForCurrentUser(secret));
    record["clientId"] = clientId;
    // Without a device id the member is left out altogether, which gives a record bound to no
    // device; RevokeClientRemovesItsDeviceAndUnboundRecordsAndRevokesThem depends on that form.
    if (deviceId)
        record["deviceAuthorizationId"] = *deviceId;
    record["completion"] = true;
    record["action"] = true;
    record["failure"] = true;
    record["expiresAt"] = expiresAt;
    return record;
}

// Serializes without any spaces. AFailedLoadIsKept replaces the text "version":1 in the result, so
// a change of layout here would quietly turn those cases into valid files.
QByteArray fileOf(const json::array& records) {
    json::object file;
    file["version"] = 1;
    file["records"] = records;
    return QByteArray::fromStdString(json::serialize(file));
}

std::vector<std::string> storedClients(const json::object& file) {
    std::vector<std::string> out;
    for (const auto& record : file.at("records").as_array())
        out.push_back(std::string(record.at("clientId").as_string()));
    return out;
}

class PushNotificationsTest : public PushWorld {};

TEST_F(PushNotificationsTest, ConfigureRegistersAndStoresTheSecretProtected) {
    auto push = make();
    // One of the three flags differs from the others, so that a record with completion or failure
    // mixed up with action would show below.
    json::object withProof = query(hex('a'), true, false, true);
    withProof["proof"] = hex('c');
    EXPECT_EQ(await(push->configure(withProof, "c1")),
              json::parse(R"({"status":"ready"})").as_object());

    ASSERT_EQ(paths(), std::vector<std::string>{"/push/v1/configure"});
    // Compared as text, so the order of the members counts as well. It also shows that the choice
    // of events stays local: completion, action and failure are not sent to the service.
    EXPECT_EQ(json::serialize(body(api.requests().front())),
              R"({"secret":")" + hex('a') + R"(","token":")" + hex('b') +
                  R"(","environment":"production","proof":")" + hex('c') + R"("})");

    // Needs a name of its own, because `records` and `record` below are references into it.
    const json::object stored = file();
    EXPECT_EQ(stored.at("version"), 1);
    const json::array& records = stored.at("records").as_array();
    ASSERT_EQ(records.size(), 1u);
    const json::object& record = records.front().as_object();
    std::vector<std::string> keys;
    for (const auto& member : record)
        keys.push_back(std::string(member.key()));
    EXPECT_EQ(keys,
              (std::vector<std::string>{"protectedSecret", "clientId", "deviceAuthorizationId",
                                        "completion", "action", "failure", "expiresAt"}));
    EXPECT_EQ(record.at("clientId"), "c1");
    EXPECT_EQ(record.at("deviceAuthorizationId"), "d1");
    EXPECT_EQ(record.at("completion"), true);
    EXPECT_EQ(record.at("action"), false);
    EXPECT_EQ(record.at("failure"), true);
    // Counted from the fixture's clock, which stands still during the call: 1,800,000,000,000 +
    // 172,800,000 = 1,800,172,800,000.
    EXPECT_EQ(record.at("expiresAt"), now + life);
    // The bearer secret never reaches the disk in the clear, in any encoding.
    const QByteArray bytes = fileBytes();
    EXPECT_FALSE(bytes.contains(QByteArray::fromStdString(hex('a'))));
    EXPECT_FALSE(bytes.contains(QByteArray::fromStdString(hex('a')).toBase64()));
    EXPECT_FALSE(bytes.contains(QByteArray::fromStdString(hex('b'))));
    // The checks above would also pass for a lost secret; this one shows that what was stored
    // opens to the same 64 digits.
    EXPECT_EQ(platform::unprotectForCurrentUser(
                  platform::base64Decode(record.at("protectedSecret").as_string())),
              hex('a'));

    // Another runtime reads it back and sends with the plain secret.
    auto later = make();
    // Drops the configure request, so that the list below holds just what the second store sent.
    api.clearRequests();
    await(later->send("agent-1", "finished", "server-1"));
    ASSERT_EQ(paths(), std::vector<std::string>{"/push/v1/send"});
    EXPECT_EQ(body(api.requests().front()), sendBody(hex('a'), "finished", "agent-1"));
}

TEST_F(PushNotificationsTest, InvalidQueriesAreRefusedBeforeTheService) {
    struct Case {
        const char* name;
        const char* member;
        json::value value;
    };
    // Each row spoils one member of a query that is otherwise valid, so a refusal can only come
    // from that member. The lengths lie one beside what is accepted: 63 and 65 for a secret, 31
    // and 201 for a token.
    const std::vector<Case> cases = {
        {"a secret of 63 digits", "secret", json::value(hex('a', 63))},
        {"a secret of 65 digits", "secret", json::value(hex('a', 65))},
        {"a secret in capitals", "secret", json::value(hex('A'))},
        {"a secret that is no text", "secret", json::value(5)},
        {"enabled as text", "enabled", json::value("true")},
        {"enabled missing", "enabled", json::value()},
        {"a token of 31 digits", "token", json::value(hex('b', 31))},
        {"a token of 201 digits", "token", json::value(hex('b', 201))},
        {"a token in capitals", "token", json::value(hex('B'))},
        {"another environment", "environment", json::value("staging")},
        {"a proof of 63 digits", "proof", json::value(hex('c', 63))},
        {"a proof that is no text", "proof", json::value(true)},
    };
    auto push = make();
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        json::object given = query(hex('a'));
        // A null value in the table stands for a missing member, as in "enabled missing". The
        // exception for "proof" is there because a null proof is a legal value and not the same as
        // a missing one in the query.
        if (test.value.is_null() && std::string_view(test.member) != "proof")
            given.erase(test.member);
        else
            given[test.member] = test.value;
        EXPECT_EQ(statusOf(await(push->configure(given, "c1"))), "invalid");
    }
    // A client the registry does not know, and one whose device id is empty.
    devices["c3"] = "";
    EXPECT_EQ(statusOf(await(push->configure(query(hex('a')), "nobody"))), "invalid");
    EXPECT_EQ(statusOf(await(push->configure(query(hex('a')), "c3"))), "invalid");
    // Covers the whole table and both clients above at once: a refused query must not cost a
    // request to the service.
    EXPECT_TRUE(api.requests().empty());
    // Tokens at their bounds and a null proof pass.
    for (const std::size_t length : {std::size_t(32), std::size_t(200)}) {
        // Together with 31 and 201 in the table, these lengths fix the accepted range at 32 to 200
        // digits, both included.
        json::object given = query(hex('a'));
        given["token"] = hex('b', length);
        given["proof"] = nullptr;
        EXPECT_EQ(statusOf(await(push->configure(given, "c1"))), "ready");
        // A null proof is treated as none: it is left out of the request and not passed on as
        // null.
        EXPECT_FALSE(body(api.requests().back()).contains("proof"));
    }
}

TEST_F(PushNotificationsTest, AnotherClientsSecretIsRefusedAndKept) {
    auto push = make();
    ASSERT_EQ(statusOf(await(push->configure(query(hex('a')), "c1"))), "ready");
    // Taken after the first save, to show later that neither attempt of c2 rewrote the file, not
    // even with equal content in another form.
    const QByteArray before = fileBytes();
    json::object disable = query(hex('a'));
    disable["enabled"] = false;
    // A secret belongs to the client that registered it. Both taking it over and disabling it are
    // refused for c2, and the single request counted below is the first configure of c1.
    EXPECT_EQ(statusOf(await(push->configure(query(hex('a')), "c2"))), "invalid");
    EXPECT_EQ(statusOf(await(push->configure(disable, "c2"))), "invalid");
    EXPECT_EQ(api.requests().size(), 1u);
    EXPECT_EQ(fileBytes(), before);
    EXPECT_EQ(storedClients(file()), std::vector<std::string>{"c1"});
}

TEST_F(PushNotificationsTest, DisablingRemovesSavesAndRevokesEvenAnUnknownSecret) {
    auto push = make();
    ASSERT_EQ(statusOf(await(push->configure(query(hex('a')), "c1"))), "ready");
    json::object disable = query(hex('a'));
    disable["enabled"] = false;
    // Disabling needs no token; the service is asked to revoke by the secret alone.
    disable.erase("token");
    // Must be queued before the call. The service's own word, here "disabled", is what configure
    // hands back.
    api.queue(PushApiAnswer::status("disabled"));
    EXPECT_EQ(statusOf(await(push->configure(disable, "c1"))), "disabled");
    EXPECT_TRUE(file().at("records").as_array().empty());

    // With the file gone, file() below can succeed only if the next call writes a new one. That
    // shows that disabling saves even when there was no registration to remove.
    ASSERT_TRUE(QFile::remove(filePath()));
    json::object unknown = disable;
    unknown["secret"] = hex('f');
    api.queue(PushApiAnswer::status("unregistered"));
    EXPECT_EQ(statusOf(await(push->configure(unknown, "c1"))), "unregistered");
    EXPECT_TRUE(file().at("records").as_array().empty());
    EXPECT_EQ(paths(), (std::vector<std::string>{"/push/v1/configure", "/push/v1/revoke",
                                                 "/push/v1/revoke"}));
    // The whole body of a revoke is the secret; an additional member would make the comparison
    // fail.
    json::object revoke;
    revoke["secret"] = hex('f');
    EXPECT_EQ(body(api.requests().back()), revoke);
}

// Whatever the service answers other than "ready" reaches the phone and stores nothing.
TEST_F(PushNotificationsTest, AnswersOtherThanReadyStoreNothing) {
    struct Case {
        const char* name;
        PushApiAnswer answer;
        json::object expected;
    };
    // Only the silent service waits for the bound, so only it has a short one.
    PushNotificationsOptions silent = options();
    // Short for this store alone. The other cases get their answer over TLS and would become flaky
    // under such a bound on a loaded machine.
    silent.transportOptions.exchangeTimeout = 300ms;
    auto push = make();
    auto silentPush = make(silent);
    const std::vector<Case> cases = {
        {"pending with an enrollment", PushApiAnswer::status("pending", hex('e')),
         json::parse(R"({"status":"pending","enrollment":")" + hex('e') + R"("})").as_object()},
        {"429", PushApiAnswer::code(429), json::parse(R"({"status":"limited"})").as_object()},
        {"a body of 4,097 bytes", paddedAnswer("ready", 4097),
         json::parse(R"({"status":"unavailable"})").as_object()},
        {"an unknown status word", PushApiAnswer::status("accepted"),
         json::parse(R"({"status":"unavailable"})").as_object()},
        {"no answer at all", PushApiAnswer::nothing(),
         json::parse(R"({"status":"unavailable"})").as_object()},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        api.queue(test.answer);
        // Compares addresses, which works because `test` is a reference into `cases`. The silent
        // service must therefore stay the last row; a row added after it would take the short
        // bound and leave the silent case with the 60 seconds.
        PushNotifications& asked = &test == &cases.back() ? *silentPush : *push;
        // The 120 seconds allowed here exceed the 60 seconds of the normal exchange, so a store
        // that runs into its own bound still gets to answer before the wait gives up.
        EXPECT_EQ(await(asked.configure(query(hex('a')), "c1"), 120s), test.expected);
        EXPECT_FALSE(QFile::exists(filePath()));
    }
    // The missing file says nothing about memory. A registration kept there would show up as a
    // request when `push` sends.
    api.clearRequests();
    await(push->send("agent-1", "finished", "server-1"));
    EXPECT_TRUE(api.requests().empty());
}

// The phone was revoked or re-paired while the service confirmed it: the registration is
// revoked at once and not kept.
TEST_F(PushNotificationsTest, AuthorizationLostDuringTheCallRevokes) {
    for (const bool revoked : {false, true}) {
        SCOPED_TRACE(revoked ? "revoked" : "re-paired");
        // Each round starts from c1 paired with d1 again, because the round before has removed or
        // changed it from within the transport.
        devices = {{"c1", "d1"}};
        api.clearRequests();
        const PushTransport real(transportOptions());
        PushNotificationsOptions given = options();
        // Changes the registry once the store has already accepted the client and before the
        // service answers. The first lookup thus saw d1, and whatever is looked up after the
        // answer finds no client or d9. The request itself still goes through the real transport,
        // so `api` records it.
        given.transport = [&, real](std::string operation, json::object body) {
            if (operation == "configure") {
                if (revoked)
                    devices.erase("c1");
                else
                    devices["c1"] = "d9";
            }
            return real.call(std::move(operation), std::move(body));
        };
        auto push = make(given);
        EXPECT_EQ(statusOf(await(push->configure(query(hex('a')), "c1"))), "invalid");
        // The service had already confirmed the registration, so refusing the phone is not enough:
        // a revoke has to follow the configure, or the service would go on holding a registration
        // that nobody here knows.
        EXPECT_EQ(paths(), (std::vector<std::string>{"/push/v1/configure", "/push/v1/revoke"}));
        EXPECT_FALSE(QFile::exists(filePath()));
    }
}

TEST_F(PushNotificationsTest, SendReachesOnlyTheRegistrationsThatOptedInAndAreStillPaired) {
    devices["c3"] = "d3";
    devices["c4"] = "d4";
    auto push = make();
    // The flags are completion, action and failure in that order. Secrets 1 to 3 each opt in to
    // one kind, and 4 to all three, so every reason below should reach its own secret and 4.
    ASSERT_EQ(statusOf(await(push->configure(query(hex('1'), true, false, false), "c1"))), "ready");
    ASSERT_EQ(statusOf(await(push->configure(query(hex('2'), false, true, false), "c2"))), "ready");
    ASSERT_EQ(statusOf(await(push->configure(query(hex('3'), false, false, true), "c3"))), "ready");
    ASSERT_EQ(statusOf(await(push->configure(query(hex('4'), true, true, true), "c4"))), "ready");
    struct Case {
        const char* reason;
        std::vector<std::string> secrets;
    };
    // This fixes which flag answers to which reason: "finished" to completion, "permission" to
    // action, "error" to failure. A reason outside these three reaches nobody, not even the
    // registration that opted in to everything.
    const std::vector<Case> cases = {
        {"finished", {hex('1'), hex('4')}},
        {"permission", {hex('2'), hex('4')}},
        {"error", {hex('3'), hex('4')}},
        {"other", {}},
        {"", {}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.reason);
        api.clearRequests();
        await(push->send("agent-1", test.reason, "server-1"));
        std::vector<std::string> secrets;
        for (const auto& request : api.requests()) {
            EXPECT_EQ(request.path, u"/push/v1/send"_s);
            secrets.push_back(std::string(body(request).at("secret").as_string()));
            EXPECT_EQ(body(request), sendBody(secrets.back(), test.reason, "agent-1"));
        }
        // An ordered comparison: sends go out in the order in which the registrations were made.
        EXPECT_EQ(secrets, test.secrets);
    }
    // c4 re-paired under another device id, c2 revoked: neither hears of it any more.
    devices["c4"] = "d4-again";
    // The reason "permission" below fits exactly the secrets 2 and 4, and both have now lost their
    // pairing, so no request may remain.
    devices.erase("c2");
    api.clearRequests();
    await(push->send("agent-1", "permission", "server-1"));
    EXPECT_TRUE(api.requests().empty());
    // Failing the check of the pairing only skips a registration for that send. The records of c2
    // and c4 stay in the file until something else removes them.
    EXPECT_EQ(storedClients(file()), (std::vector<std::string>{"c1", "c2", "c3", "c4"}));
}

TEST_F(PushNotificationsTest, SendChecksTheAgentAndServerIds) {
    auto push = make();
    ASSERT_EQ(statusOf(await(push->configure(query(hex('a')), "c1"))), "ready");
    struct Case {
        std::string agentId;
        std::string serverId;
        bool sends;
    };
    // The one registration accepts "finished", so a request is missing only when an id was
    // refused. An agent id may have 160 characters and hold colons and hyphens, but no space or
    // slash, and it may not be empty. A server id is refused at 161 characters or with a dot.
    const std::vector<Case> cases = {
        {"codex-local:019a2b3c-thread", "server-1", true},
        {std::string(160, 'x'), "server-1", true},
        {std::string(161, 'x'), "server-1", false},
        {"", "server-1", false},
        {"agent 1", "server-1", false},
        {"agent/1", "server-1", false},
        {"agent-1", std::string(161, 's'), false},
        {"agent-1", "server.1", false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.agentId + " on " + test.serverId);
        api.clearRequests();
        await(push->send(test.agentId, "finished", test.serverId));
        EXPECT_EQ(api.requests().size(), test.sends ? 1u : 0u);
    }
}

TEST_F(PushNotificationsTest, AnUnregisteredAnswerRemovesTheRegistration) {
    auto push = make();
    ASSERT_EQ(statusOf(await(push->configure(query(hex('1')), "c1"))), "ready");
    ASSERT_EQ(statusOf(await(push->configure(query(hex('2')), "c2"))), "ready");
    // Registrations are sent to one after another, so the first answer belongs to c1 and the
    // second to c2.
    api.queue(PushApiAnswer::status("unregistered"));
    api.queue(PushApiAnswer::status("sent"));
    await(push->send("agent-1", "error", "server-1"));
    // Only the answer "unregistered" removes a record, and the removal is saved during the same
    // send.
    EXPECT_EQ(storedClients(file()), std::vector<std::string>{"c2"});
    api.clearRequests();
    // A second send shows that the registration is gone from memory as well as from the file.
    await(push->send("agent-1", "error", "server-1"));
    ASSERT_EQ(api.requests().size(), 1u);
    EXPECT_EQ(body(api.requests().front()).at("secret"), json::value(hex('2')));
}

TEST_F(PushNotificationsTest, ARegistrationExpiresAfterFortyEightHours) {
    {
        // Lives in a scope of its own, so that this store is gone before the file is replaced by
        // hand below.
        auto push = make();
        ASSERT_EQ(statusOf(await(push->configure(query(hex('1')), "c1"))), "ready");
        now += 1000;
        ASSERT_EQ(statusOf(await(push->configure(query(hex('2')), "c2"))), "ready");
        // Exactly 48 hours after its confirmation the first is no longer used, and the send
        // that finds it expired saves without it.
        now += life - 1000;
        // With T as the start, the first registration expires at T + life and the second at T +
        // life + 1,000. The clock now stands at T + life: the first has just run out, the second
        // has one second left.
        api.clearRequests();
        await(push->send("agent-1", "finished", "server-1"));
        ASSERT_EQ(api.requests().size(), 1u);
        EXPECT_EQ(body(api.requests().front()).at("secret"), json::value(hex('2')));
        EXPECT_EQ(storedClients(file()), std::vector<std::string>{"c2"});
        // A renewal keeps its place and moves its expiry.
        ASSERT_EQ(statusOf(await(push->configure(query(hex('2')), "c2"))), "ready");
        // The clock has moved since the second registration was made, so this differs from its
        // first expiry by life - 1,000 milliseconds.
        EXPECT_EQ(file().at("records").as_array().front().at("expiresAt"), now + life);
    }
    // A later runtime does not take over what expired by the time it loads; what expires after
    // the load is removed by the next configure, which saves the file without either.
    writeFile(fileOf(
        {storedRecord(hex('5'), "c1", "d1", now), storedRecord(hex('6'), "c2", "d2", now + 10)}));
    // Reads one record whose expiry equals the present time, which already counts as expired, and
    // one with 10 milliseconds left.
    auto push = make();
    api.clearRequests();
    await(push->send("agent-1", "finished", "server-1"));
    ASSERT_EQ(api.requests().size(), 1u);
    EXPECT_EQ(body(api.requests().front()).at("secret"), json::value(hex('6')));
    // Brings the clock exactly to the expiry of secret 6, after the load had accepted it.
    now += 10;
    json::object disable = query(hex('7'));
    disable["enabled"] = false;
    EXPECT_EQ(statusOf(await(push->configure(disable, "c1"))), "ready");
    EXPECT_TRUE(file().at("records").as_array().empty());
}

TEST_F(PushNotificationsTest, RevokeClientRemovesItsDeviceAndUnboundRecordsAndRevokesThem) {
    // The four records cover the rule for a match: the client must be the same, and the device id
    // must be the same or absent. Records 1 and 3 fulfil it; 2 has another device, and 4 has the
    // right device but another client.
    writeFile(fileOf({storedRecord(hex('1'), "c1", "d1", now + life),
                      storedRecord(hex('2'), "c1", "d-old", now + life),
                      storedRecord(hex('3'), "c1", std::nullopt, now + life),
                      storedRecord(hex('4'), "c2", "d1", now + life)}));
    auto push = make();
    await(push->revokeClient("c1", "d1"));
    EXPECT_EQ(paths(), (std::vector<std::string>{"/push/v1/revoke", "/push/v1/revoke"}));
    // Revokes follow the order of the records in the file.
    EXPECT_EQ(body(api.requests()[0]).at("secret"), json::value(hex('1')));
    EXPECT_EQ(body(api.requests()[1]).at("secret"), json::value(hex('3')));
    const json::object stored = file();
    const json::array& records = stored.at("records").as_array();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].at("deviceAuthorizationId"), "d-old");
    EXPECT_EQ(records[1].at("clientId"), "c2");
    // The unchanged records keep their protected secrets as they were.
    EXPECT_FALSE(fileBytes().contains(QByteArray::fromStdString(hex('2'))));

    // Nothing to remove: no save and no call.
    api.clearRequests();
    // Comparing the bytes shows that no changed content was saved for a client without records.
    const QByteArray before = fileBytes();
    await(push->revokeClient("c9", "d9"));
    EXPECT_TRUE(api.requests().empty());
    EXPECT_EQ(fileBytes(), before);
}

// Records that are not whole, not ours or not readable are skipped; the others are kept.
TEST_F(PushNotificationsTest, MalformedRecordsAreSkippedAtLoad) {
    json::object plainSecret = storedRecord(hex('2'), "c1", "d1", now + life);
    // A secret in the clear under another name must not be accepted as a substitute for the
    // protected one.
    plainSecret.erase("protectedSecret");
    plainSecret["secret"] = hex('2');
    json::object garbage = storedRecord(hex('3'), "c1", "d1", now + life);
    garbage["protectedSecret"] = "not base64!";
    json::object changed = storedRecord(hex('4'), "c1", "d1", now + life);
    std::string sealed = platform::base64Decode(changed["protectedSecret"].as_string());
    // Flips the lowest bit of the last byte. The result is still valid Base64 of the right length,
    // so the failure comes from opening the sealed data and not from decoding it.
    sealed.back() = static_cast<char>(sealed.back() ^ 1);
    changed["protectedSecret"] = platform::base64Encode(sealed);
    // Seals and opens without trouble; what is wrong shows only after opening, when the content
    // turns out not to be 64 hexadecimal digits.
    json::object notHex = storedRecord("x", "c1", "d1", now + life);
    json::object noClient = storedRecord(hex('6'), "c1", "d1", now + life);
    noClient.erase("clientId");
    json::object textExpiry = storedRecord(hex('7'), "c1", "d1", now + life);
    // The right number in the wrong type: the text is not converted.
    textExpiry["expiresAt"] = std::to_string(now + life);
    // Good records stand first and last with the bad ones between them, so a load that stopped at
    // the first bad record would lose secret 8.
    writeFile(fileOf({storedRecord(hex('1'), "c1", "d1", now + life), plainSecret, garbage, changed,
                      notHex, noClient, textExpiry, json::value("record"),
                      storedRecord(hex('8'), "c1", "d1", now + life)}));
    auto push = make();
    await(push->send("agent-1", "finished", "server-1"));
    std::vector<std::string> secrets;
    for (const auto& request : api.requests())
        secrets.push_back(std::string(body(request).at("secret").as_string()));
    EXPECT_EQ(secrets, (std::vector<std::string>{hex('1'), hex('8')}));
}

// A registration that cannot be read is dropped by the next save: the load names each one by
// its place and says why, never showing a secret; an expired one goes without a word.
TEST_F(PushNotificationsTest, EachUnreadableRecordIsNamedInTheLogWithWhy) {
    json::object plainSecret = storedRecord(hex('2'), "c1", "d1", now + life);
    plainSecret.erase("protectedSecret");
    plainSecret["secret"] = hex('2');
    json::object garbage = storedRecord(hex('3'), "c1", "d1", now + life);
    garbage["protectedSecret"] = "not base64!";
    json::object damaged = storedRecord(hex('4'), "c1", "d1", now + life);
    std::string sealed = platform::base64Decode(damaged["protectedSecret"].as_string());
    sealed.back() = static_cast<char>(sealed.back() ^ 1);
    damaged["protectedSecret"] = platform::base64Encode(sealed);
    json::object noClient = storedRecord(hex('6'), "c1", "d1", now + life);
    noClient["clientId"] = 7;
    json::object textExpiry = storedRecord(hex('7'), "c1", "d1", now + life);
    textExpiry["expiresAt"] = std::to_string(now + life);
    struct Case {
        json::value record;
        // Nothing for a record that is read, or dropped for its age.
        QString why;
    };
    // Ten records, seven of them with a reason. The expired one has none, because dropping it is
    // normal, but it still counts in the total and in the numbering of the places.
    const std::vector<Case> cases = {
        {storedRecord(hex('1'), "c1", "d1", now + life), {}},
        {plainSecret, u"its protectedSecret is missing or no text"_s},
        {garbage, u"its protectedSecret cannot be opened"_s},
        {damaged, u"its protectedSecret cannot be opened: data protection: the protected data does "
                  u"not open with this user's key"_s},
        {storedRecord("x", "c1", "d1", now + life),
         u"its protectedSecret holds no secret of 64 hexadecimal digits"_s},
        {noClient, u"its clientId is missing or no text"_s},
        {textExpiry, u"its expiresAt is missing or no whole number"_s},
        {json::value("record"), u"it is no object"_s},
        {storedRecord(hex('9'), "c1", "d1", now - 1), {}},
        {storedRecord(hex('8'), "c1", "d1", now + life), {}},
    };
    json::array records;
    for (const Case& item : cases)
        records.push_back(item.record);
    writeFile(fileOf(records));
    // Has to exist before the store, since the lines of interest are written by the load.
    testing_support::CapturedLog log;
    auto push = make();
    await(push->send("agent-1", "finished", "server-1"));
    // Secrets 1 and 8 are sent to. The other eight records were dropped, whether with a line in
    // the log or without one.
    EXPECT_EQ(api.requests().size(), 2u);

    const QString all = log.lines().join(u'\n');
    qsizetype unreadable = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i + 1);
        // Places count from 1, so the record at index 1 is named "record 2 of 10".
        const QString place =
            u"record %1 of %2 in push-subscriptions.json"_s.arg(i + 1).arg(cases.size());
        const QStringList named = log.linesWith({u"pelvaro.extensions.push"_s, place + u':'});
        if (cases[i].why.isEmpty()) {
            EXPECT_TRUE(named.isEmpty()) << all.toStdString();
            continue;
        }
        ++unreadable;
        // Exactly one line for each unreadable record; its reason is checked separately, as text
        // following the place.
        EXPECT_EQ(named.size(), 1) << all.toStdString();
        for (const QString& line : named)
            EXPECT_TRUE(line.contains(u": "_s + cases[i].why)) << line.toStdString();
    }
    // One line sums up the load. It counts the unreadable records without the expired one, here
    // "skipped 7 of 10 records".
    EXPECT_EQ(
        log.linesWith({u"skipped %1 of %2 records"_s.arg(unreadable).arg(cases.size())}).size(), 1)
        << all.toStdString();
    // Includes the secrets of records that were read and of records that failed, because an error
    // message could just as well quote the record it complains about.
    for (const char digit : {'1', '2', '3', '4', '8'})
        EXPECT_FALSE(all.contains(QString::fromStdString(hex(digit)))) << all.toStdString();
}

// A kill between a save's start and its rename leaves its temporary file; the next load, before
// which nothing saves, removes those and nothing else.
TEST_F(PushNotificationsTest, TheLoadRemovesTheTemporaryFilesOfCutOffSaves) {
    writeFile(fileOf({storedRecord(hex('1'), "c1", "d1", now + life)}));
    const QString folder = dataFolder() + u'/';
    // Both names have the full form of a save's temporary file: a leading dot, the prefix, a UUID
    // in small letters and the ending .tmp.
    const QStringList leftovers = {
        folder + u".push-subscriptions-0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b.tmp"_s,
        folder + u".push-subscriptions-9a8b7c6d-5e4f-4321-b0a9-876543210fed.tmp"_s,
    };
    // Near misses, so that a looser pattern is caught: a UUID in capitals, no UUID at all, another
    // ending, no leading dot, and a file that has nothing to do with saves.
    const QStringList kept = {
        folder + u".push-subscriptions-0F8E4C2A-1B3D-4E5F-8A9B-0C1D2E3F4A5B.tmp"_s,
        folder + u".push-subscriptions-notauuid.tmp"_s,
        folder + u".push-subscriptions-0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b.json"_s,
        folder + u"push-subscriptions-0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b.tmp"_s,
        folder + u"notes.tmp"_s,
    };
    for (const QString& path : leftovers + kept) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
        // Cut off in the middle of the JSON, as a killed writer could leave it. The content is the
        // same for all of them, so only the name can decide.
        file.write(R"({"version":1,"records":[)");
    }
    // A folder whose name fits the pattern completely. It must stay, and the folder inside it
    // would reveal a recursive removal.
    const QString aFolder =
        folder + u".push-subscriptions-11111111-2222-4333-8444-555555555555.tmp"_s;
    ASSERT_TRUE(QDir().mkpath(aFolder + u"/inner"_s));

    testing_support::CapturedLog log;
    auto push = make();
    await(push->send("agent-1", "finished", "server-1"));
    // The cleanup must not disturb the load itself: the one valid registration was read and used.
    ASSERT_EQ(api.requests().size(), 1u);
    for (const QString& path : leftovers) {
        EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
        // Each removal is logged once with the full path.
        EXPECT_EQ(log.linesWith({path}).size(), 1) << log.lines().join(u'\n').toStdString();
    }
    for (const QString& path : kept)
        EXPECT_TRUE(QFileInfo(path).isFile()) << path.toStdString();
    EXPECT_TRUE(QFileInfo(aFolder + u"/inner"_s).isDir());
    EXPECT_EQ(storedClients(file()), std::vector<std::string>{"c1"});
}

// A load that failed stays failed, and the file stays as it is.
TEST_F(PushNotificationsTest, AFailedLoadIsKept) {
    const QByteArray valid = fileOf({storedRecord(hex('1'), "c1", "d1", now + life)});
    json::array tooMany;
    // One record more than 4,096. Each gets a secret of its own, so that the number of records
    // cannot shrink through equal secrets; for example, 10 becomes 63 zeros followed by an a.
    for (int i = 0; i < 4097; ++i) {
        // 64 digits and the terminating zero.
        char digits[65];
        std::snprintf(digits, sizeof digits, "%064x", i);
        json::object record = storedRecord(hex('1'), "c1", "d1", now + life);
        record["protectedSecret"] = platform::base64Encode(platform::protectForCurrentUser(digits));
        tooMany.push_back(record);
    }
    struct Case {
        const char* name;
        QByteArray bytes;
        bool link = false;
    };
    // Apart from the broken JSON and the wrong shapes, each row differs from a valid file in one
    // respect. The oversized one is padded with spaces, which JSON allows at the end, to 1,048,577
    // bytes, one more than 1 MiB. The last row holds valid content and fails only because it is
    // reached through a link.
    const std::vector<Case> cases = {
        {"too large", valid + QByteArray(1'048'577 - valid.size(), ' ')},
        {"another version", QByteArray(valid).replace("\"version\":1", "\"version\":2")},
        {"version as text", QByteArray(valid).replace("\"version\":1", "\"version\":\"1\"")},
        {"records not a list", R"({"version":1,"records":{}})"},
        {"not JSON", "{\"version\":1,"},
        {"a list", "[]"},
        {"4,097 records", fileOf(tooMany)},
        {"a link in the way", valid, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Clears what the row before left behind; on a link this removes the link and not its
        // target.
        QFile::remove(filePath());
        if (test.link) {
            const QString elsewhere = root() + u"/elsewhere.json"_s;
            QFile::remove(elsewhere);
            QFile target(elsewhere);
            ASSERT_TRUE(target.open(QIODevice::WriteOnly));
            target.write(test.bytes);
            // Writes are buffered, so the target has to be closed before the store reads it.
            target.close();
            QDir().mkpath(dataFolder());
            ASSERT_TRUE(QFile::link(elsewhere, filePath()));
        } else {
            writeFile(test.bytes);
        }
        api.clearRequests();
        auto push = make();
        // The three operations report the same failed load differently: configure answers
        // "unavailable", send returns quietly, and revokeClient throws. None of them may contact
        // the service.
        EXPECT_EQ(statusOf(await(push->configure(query(hex('9')), "c1"))), "unavailable");
        await(push->send("agent-1", "finished", "server-1"));
        EXPECT_THROW(await(push->revokeClient("c1", "d1")), platform::CodedError);
        EXPECT_TRUE(api.requests().empty());
        // Mending the file does not help the runtime that failed to read it.
        if (!test.link) {
            // Not overwritten by the refused configure, which would have destroyed whatever could
            // still be recovered from the file.
            EXPECT_EQ(fileBytes(), test.bytes);
            writeFile(valid);
        }
        // The same store is asked again on purpose: the outcome of its load is kept and not tried
        // anew, although the file would now be readable.
        EXPECT_EQ(statusOf(await(push->configure(query(hex('9')), "c1"))), "unavailable");
        EXPECT_TRUE(api.requests().empty());
        EXPECT_EQ(QFileInfo(filePath()).isSymLink(), test.link);
    }
}

// A save that fails leaves the file as it was: here a link put in the file's place after the
// load, which the save refuses to write through.
TEST_F(PushNotificationsTest, AFailedSaveLeavesTheFile) {
    auto push = make();
    ASSERT_EQ(statusOf(await(push->configure(query(hex('1')), "c1"))), "ready");
    const QByteArray before = fileBytes();
    const QString elsewhere = root() + u"/elsewhere.json"_s;
    // Puts the file outside the data folder and a link in its place. Writing through the link
    // would change the target, and replacing it would leave a plain file; the checks at the end
    // tell both apart.
    ASSERT_TRUE(QFile::rename(filePath(), elsewhere));
    ASSERT_TRUE(QFile::link(elsewhere, filePath()));

    EXPECT_EQ(statusOf(await(push->configure(query(hex('2')), "c2"))), "unavailable");
    api.clearRequests();
    // revokeClient saves first and calls the service afterwards. When the save fails, it throws
    // before any request is made.
    EXPECT_THROW(await(push->revokeClient("c1", "d1")), platform::CodedError);
    EXPECT_TRUE(api.requests().empty()) << "revoked at the service although not saved";
    await(push->send("agent-1", "finished", "server-1"));

    EXPECT_TRUE(QFileInfo(filePath()).isSymLink());
    QFile kept(elsewhere);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), before);
    // Listing hidden files matters here, because the temporary files of saves begin with a dot.
    // Just the link may be left, so the failed saves have cleaned up after themselves.
    EXPECT_EQ(QDir(dataFolder()).entryList(QDir::Files | QDir::Hidden | QDir::System),
              QStringList{u"push-subscriptions.json"_s});
}

// One operation at a time, in call order: a send queued behind a configure waits for it and
// then sees the registration it stored.
TEST_F(PushNotificationsTest, OperationsRunOneAfterAnotherInCallOrder) {
    // Holds the configure inside its transport until the test completes it, which makes the
    // overlap certain instead of a matter of timing.
    platform::Completion<void> release;
    std::vector<std::string> calls;
    const PushTransport real(transportOptions());
    PushNotificationsOptions given = options();
    // A coroutine lambda keeps its captures in the lambda object and not in the coroutine's frame,
    // so the store that holds this transport must live until the calls have finished. Awaiting
    // both operations at the end sees to that.
    given.transport = [&, real](std::string operation,
                                json::object body) -> QCoro::Task<json::object> {
        // Recorded before the wait, so that `calls` shows what has started and not just what has
        // finished.
        calls.push_back(operation);
        if (operation == "configure") {
            const platform::Future<void> gate = release.future();
            co_await gate;
        }
        auto call = real.call(std::move(operation), std::move(body));
        co_return co_await std::move(call);
    };
    auto push = make(given);
    auto configuring = platform::share<json::object>(push->configure(query(hex('1')), "c1"));
    auto sending = platform::share<void>(push->send("agent-1", "finished", "server-1"));
    // Gives the queued send time to overtake; without it the check below could pass merely because
    // the event loop had not run yet.
    testing_support::spinFor(100ms);
    EXPECT_EQ(calls, std::vector<std::string>{"configure"});
    EXPECT_FALSE(sending.isDone());
    release.complete();
    EXPECT_EQ(statusOf(await(configuring)), "ready");
    await(sending);
    // The send appears only because it ran after the configure had stored its registration. Run
    // earlier, it would have found nobody to send to and made no call.
    EXPECT_EQ(calls, (std::vector<std::string>{"configure", "send"}));
}

TEST_F(PushNotificationsTest, AfterCloseConfigureIsUnavailableAndSendStops) {
    auto push = make();
    ASSERT_EQ(statusOf(await(push->configure(query(hex('1')), "c1"))), "ready");
    // The registration of secret 1 exists by now, so the missing request after the close is due to
    // the close and not to an empty store.
    await(push->close());
    api.clearRequests();
    EXPECT_EQ(statusOf(await(push->configure(query(hex('2')), "c1"))), "unavailable");
    await(push->send("agent-1", "finished", "server-1"));
    EXPECT_TRUE(api.requests().empty());
    // Revoking still works after the close: the record is removed from the file and the service is
    // told, so a phone can lose its access while the runtime shuts down.
    await(push->revokeClient("c1", "d1"));
    EXPECT_EQ(paths(), std::vector<std::string>{"/push/v1/revoke"});
    EXPECT_TRUE(file().at("records").as_array().empty());
}

} // namespace
} // namespace push_test
