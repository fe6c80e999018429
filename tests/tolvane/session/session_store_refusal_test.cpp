// A damaged sessions.json told to the person who must mend it; saves the store refuses, and the
// receipts it prunes so that it does not grow until it must refuse them.
#include "tests/tolvane/session/session_store_fixture.h"

#include <QDateTime>

#include <string>
#include <vector>

using namespace session_store_testing;
using testing_support::await;
namespace codes = tolvane::session::store_codes;
using tolvane::session::SessionStoreRefusedError;

namespace {

// What a load's failure says: its code or kind, then its message.
struct Refusal {
    std::string kind;
    std::string message;
};

// An exception_ptr can be inspected by rethrowing it, and handlers are tried in order, so the
// std::exception one stands last; placed first, it would report the failures derived from it as
// "other". The pointer must not be null, as std::rethrow_exception requires.
Refusal refusalOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const platform::CodedError& failure) {
        return {failure.code(), failure.what()};
    } catch (const platform::JsonParseError& failure) {
        return {"json", failure.what()};
    } catch (const tolvane::session::SessionStoreTypeError& failure) {
        return {"type", failure.what()};
    } catch (const std::exception& failure) {
        return {"other", failure.what()};
    }
}

// Without acceptedAt the member is left out rather than set to null, which is how the pruning test
// builds a receipt with no stamp.
json::object receipt(std::string_view status, std::string messageId,
                     std::optional<std::string> acceptedAt = std::nullopt) {
    json::object receipt{{"status", status}, {"messageId", std::move(messageId)}};
    if (status == "accepted")
        receipt["turnId"] = "turn";
    if (acceptedAt)
        receipt["acceptedAt"] = *acceptedAt;
    return receipt;
}

// The keys come out in the map's own order, so a comparison checks positions as well as
// membership.
std::vector<std::string> keysOf(const tolvane::session::OrderedMap<json::object>& map) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : map)
        keys.push_back(key);
    return keys;
}

} // namespace

TEST_F(SessionStoreTest, ADamagedFileIsNamedWithItsFaultAndPlaceAndLeftAsItIs) {
    struct Case {
        const char* name;
        std::string text;
        const char* kind;
        const char* fault;
    };
    const Case cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF{\"version\":1}", "json",
         "a byte-order mark at line 1, column 1 (byte 0)"},
        {"bad UTF-8", "{\"version\":1,\n\"agents\":[{\"id\":\"a\xFF\"}]}", "json",
         "invalid UTF-8 at line 2, column 19 (byte 32)"},
        {"truncated", R"({"version":1,"agents":[{"id":"a"})", "json",
         "the JSON text ends early, at line 1, column 34 (byte 33)"},
        {"syntax", "{\"version\":1,\n  \"agents\":[}", "json", "syntax error at line 2, column 13"},
        {"too deep", R"({"version":1,"agents":[{"id":"a","x":[[1]]}]})", "json",
         "nesting deeper than 4 levels at line 1, column 39 (byte 38)"},
        {"top-level list", R"([{"version":1}])", "session_store_invalid",
         "the file holds a list, not an object with version 1"},
        {"other version", R"({"version":2,"agents":[]})", "session_store_invalid",
         "version is 2, not 1"},
        {"agents not a list", R"({"version":1,"agents":{"a":{}}})", "type",
         "agents is an object, not a list"},
    };
    SessionStoreOptions options;
    // The four levels are the file object, the agents list, a record and one list inside it. In
    // the too deep row the bracket at byte 38 opens the fifth.
    options.maxDepth = 4;
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        writeSessions(bytesOf(entry.text));
        SessionStore store(folder(), options);
        const Refusal refusal = refusalOf(failureOf(store.load()));
        EXPECT_EQ(refusal.kind, entry.kind) << refusal.message;
        EXPECT_NE(refusal.message.find(sessionsPath().toStdString()), std::string::npos)
            << refusal.message;
        EXPECT_NE(refusal.message.find(entry.fault), std::string::npos) << refusal.message;
        EXPECT_NE(refusal.message.find("the file was left untouched"), std::string::npos)
            << refusal.message;
        EXPECT_EQ(sessions(), bytesOf(entry.text));
        EXPECT_FALSE(store.isLoaded());
    }
}

TEST_F(SessionStoreTest, ARefusedSaveSetsTheMapsBackToTheLastAcceptedSnapshot) {
    writeSessions(R"({"version":1,"agents":[{"id":"a","title":"kept"},{"id":"b"}],)"
                  R"("receipts":{"a:m1":{"status":"accepted","messageId":"m1"}},)"
                  R"("resolvedQuestions":["a:permission-1"]})");
    SessionStoreOptions options;
    // One 2000-character text pushes the snapshot over this limit, while the loaded records stay
    // well below it.
    options.maxFileBytes = 1024;
    SessionStore store(folder(), options);
    std::vector<std::vector<std::string>> restored;
    store.setRestoreListener([&](const std::vector<std::string>& ids) { restored.push_back(ids); });
    await(store.load());
    const std::string loaded = store.encode();
    const QByteArray onDisk = sessions();

    // Held across the refusal, as a coroutine holds a record across an await.
    json::object& held = store.agents().at("a");
    // Checks the type of the failure as well as its code: any other exception type reaches the
    // catch-all and fails the test.
    auto refuse = [&] {
        std::exception_ptr failure = failureOf(store.save());
        EXPECT_EQ(codeOf(failure), codes::tooLarge);
        try {
            std::rethrow_exception(failure);
        } catch (const SessionStoreRefusedError&) {
        } catch (...) {
            ADD_FAILURE() << "not a refusal";
        }
    };

    // The file as loaded is what a refusal before any save goes back to.
    held["title"] = std::string(2000, 'x');
    // Status and activeTurn are live state, which the refusal must leave alone, unlike the title
    // changed just before.
    held["status"] = "running";
    held["activeTurn"] = json::object{{"turnId", "t1"}};
    store.agents().insertOrAssign("c", json::object{{"id", "c"}});
    store.agents().erase("b");
    store.receipts().insertOrAssign("a:m2", receipt("sending", "m2"));
    store.resolvedQuestions().clear();
    store.pendingAsyncQuestions().insert("a:permission-2");
    store.creations().insertOrAssign("phone:k", "c");
    refuse();
    // c is gone again and b is back in its old place behind a.
    EXPECT_EQ(keysOf(store.agents()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(held.at("title"), "kept");
    // The record was restored in place. Had it been replaced, held would refer to a destroyed
    // object and later writes through it would miss the map.
    EXPECT_EQ(&held, &store.agents().at("a"));
    // What Codex is doing is not undone with the change.
    EXPECT_EQ(held.at("status"), "running");
    EXPECT_EQ(held.at("activeTurn").at("turnId"), "t1");
    // Load had left the status idle, so this undoes the one live change that encode would show.
    // activeTurn can keep t1, because a snapshot holds null for it.
    held["status"] = "idle";
    EXPECT_EQ(store.encode(), loaded);
    // The listener ran once and was told of a alone, not of b, which was erased and came back, nor
    // of c, which was dropped.
    EXPECT_EQ(restored, (std::vector<std::vector<std::string>>{{"a"}}));
    EXPECT_EQ(sessions(), onDisk);

    // After a save, that save's snapshot is the one.
    held["title"] = "saved";
    await(store.save());
    const std::string saved = store.encode();
    store.projects().insertOrAssign("p", json::object{{"pad", std::string(2000, 'p')}});
    refuse();
    EXPECT_EQ(store.encode(), saved);
    EXPECT_TRUE(store.projects().empty());
    EXPECT_EQ(held.at("title"), "saved");
    // Nothing of the agents changed: nobody is told of them.
    EXPECT_EQ(restored.size(), 1u);
    // The restored maps encode to a snapshot accepted before, so the next save goes through
    // without any repair by the caller.
    await(store.save());
    closeQuietly(store);

    SessionStore reloaded(folder());
    await(reloaded.load());
    EXPECT_EQ(reloaded.agents().at("a").at("title"), "saved");
    closeQuietly(reloaded);
}

TEST_F(SessionStoreTest, SettledReceiptsArePrunedAtSavesKeepingWhatResendsNeed) {
    // Ages are measured against this fixed time, so the result does not depend on when the test
    // runs.
    const QDateTime now =
        QDateTime::fromString(QStringLiteral("2026-06-10T12:00:00.000Z"), Qt::ISODateWithMs);
    SessionStoreOptions options;
    // An agent's two newest settled receipts stay whatever their age; beyond them, those younger
    // than a day stay, up to four settled ones in all.
    options.receiptsKeptPerAgent = 2;
    options.maxReceiptsPerAgent = 4;
    options.clock = [now] { return now; };
    SessionStore store(folder(), options);
    await(store.load());
    // This is 48 hours before the clock and the next stamp 11 hours, one on either side of the
    // one-day line.
    const std::string old = "2026-06-08T12:00:00.000Z";
    const std::string recent = "2026-06-10T01:00:00.000Z";

    auto& receipts = store.receipts();
    // Agent a, oldest first: stamps older than a day, one without a stamp (as earlier files
    // wrote them), receipts not settled, and the answer of a question still pending.
    receipts.insertOrAssign("a:old-1", receipt("accepted", "old-1", old));
    receipts.insertOrAssign("a:unstamped", receipt("accepted", "unstamped"));
    receipts.insertOrAssign("a:lost", receipt("unknown", "lost"));
    receipts.insertOrAssign("a:answer-permission-q1", receipt("accepted", "answer-permission-q1"));
    receipts.insertOrAssign("a:answer-permission-q2", receipt("accepted", "answer-permission-q2"));
    receipts.insertOrAssign("a:old-2", receipt("accepted", "old-2", old));
    receipts.insertOrAssign("a:old-3", receipt("accepted", "old-3", old));
    receipts.insertOrAssign("a:latest", receipt("accepted", "latest", old));
    // Agent b: a day's worth, more than the cap.
    for (int i = 1; i <= 6; ++i)
        receipts.insertOrAssign("b:r" + std::to_string(i),
                                receipt("accepted", "r" + std::to_string(i), recent));
    receipts.insertOrAssign("b:sending", receipt("sending", "sending"));
    // The two answers differ in this alone: q1 is still pending, so its receipt must outlive the
    // pruning, while q2 is resolved and its receipt counts as an ordinary settled one.
    store.pendingAsyncQuestions().insert("a:permission-q1");
    store.resolvedQuestions().insert("a:permission-q2");

    await(store.save());
    // For a, the unknown receipt and the pending answer stay, then the last two settled ones. For
    // b, six recent receipts are cut to the newest four, and the one still sending stays beside
    // them without using up a place.
    EXPECT_EQ(keysOf(receipts),
              (std::vector<std::string>{"a:lost", "a:answer-permission-q1", "a:old-3", "a:latest",
                                        "b:r3", "b:r4", "b:r5", "b:r6", "b:sending"}));
    // What memory kept is what the file holds.
    const json::object file = sessionsObject();
    EXPECT_EQ(file.at("receipts").as_object().size(), receipts.size());

    // A receipt older than a day once the clock moves on goes at the next save.
    options.clock = [now] { return now.addDays(2); };
    // The first store is still open and holds the lock of its folder, so this one gets a folder of
    // its own.
    SessionStore later(QDir(folder()).filePath(QStringLiteral("later")), options);
    await(later.load());
    for (int i = 1; i <= 3; ++i)
        later.receipts().insertOrAssign("b:r" + std::to_string(i),
                                        receipt("accepted", "r" + std::to_string(i), recent));
    await(later.save());
    // Three receipts are below the cap of four, so it is age, now 59 hours, that removes r1; r2
    // and r3 stay as the newest two.
    EXPECT_EQ(keysOf(later.receipts()), (std::vector<std::string>{"b:r2", "b:r3"}));
    closeQuietly(later);
    closeQuietly(store);
}
