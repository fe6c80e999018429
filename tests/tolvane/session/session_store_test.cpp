/*
 * Runs the session store against real files: a test loads a store, changes its maps, saves and
 * closes, then often loads a second store over the same folder to see what survived. The tests
 * cover the written layout, what load skips or refuses, the size and depth limits shared by load
 * and save, and the order of records. They also pin which calls are refused before a load and
 * after a close, and how a failed write is made good. A loaded store holds a lock on its folder,
 * so one store must be closed, or have failed its load, before another opens the same folder.
 */
#include "tests/tolvane/session/session_store_fixture.h"
#include "tolvane/session/session_store_file.h"

#include "platform/file_system.h"

#include <QDir>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <vector>

using namespace session_store_testing;
using namespace std::chrono_literals;
using testing_support::await;
namespace codes = tolvane::session::store_codes;

namespace {

json::object parse(std::string_view text) {
    return platform::parseJsonObject(text);
}

// Mixes live state (running status, a turn, a pending request) with a persistence record, so that
// one round trip shows which part is dropped and which is kept.
json::object runningAgent(std::string id, std::string title) {
    json::object agent;
    agent["id"] = id;
    agent["provider"] = "codex";
    agent["title"] = std::move(title);
    agent["status"] = "running";
    agent["activeTurn"] = parse(R"({"turnId":"t1"})");
    // The local parse helper returns an object, so a list has to go through json::parse.
    agent["pendingPermissions"] = json::parse(R"([{"requestId":"r1"}])");
    agent["persistence"] = parse(R"({"nativeHandle":"th","sessionId":"th"})");
    return agent;
}

// Returns the keys in iteration order; the tests rely on this to check that records keep their
// places.
std::vector<std::string> keysOf(const tolvane::session::OrderedMap<json::object>& map) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : map)
        keys.push_back(key);
    return keys;
}

std::vector<std::string> textsOf(const tolvane::session::OrderedSet& set) {
    return std::vector<std::string>(set.begin(), set.end());
}

} // namespace

// None of the folders a/b/data exists beforehand, so the load has to create them before it can
// place its lock file there.
TEST_F(SessionStoreTest, MissingFileLoadsEmptyAndTheFirstSaveWritesTheWholeLayout) {
    SessionStore store(QDir(folder()).filePath(QStringLiteral("a/b/data")));
    await(store.load());
    EXPECT_TRUE(store.isLoaded());
    EXPECT_TRUE(store.agents().empty());
    EXPECT_TRUE(QFile::exists(store.lockFilePath()));
    // Loading a missing file does not create it; sessions.json first appears with a save.
    EXPECT_FALSE(QFile::exists(store.filePath()));

    await(store.save());
    // The text is compared whole, which fixes the member order, the absence of white space, and
    // that empty maps are written as {} or [] rather than left out.
    EXPECT_EQ(readBytes(store.filePath()).toStdString(),
              R"({"version":1,"agents":[],"projects":[],"creations":{},"receipts":{},"forks":{},)"
              R"("resolvedQuestions":[],"pendingAsyncQuestions":[],"legacyOrigins":{}})");
    // A save goes through a pending file, and none may be left behind once it has succeeded.
    EXPECT_FALSE(QFile::exists(store.pendingFilePath()));
    // The lock file is never written.
    EXPECT_EQ(QFileInfo(store.lockFilePath()).size(), 0);
    closeQuietly(store);
}

TEST_F(SessionStoreTest, SavedStateLoadsBackWithoutTheLiveStateOfTheEarlierRun) {
    {
        SessionStore store(folder());
        await(store.load());
        // b goes in before a, so a store that sorted its keys would fail the order checks after
        // the reload.
        store.agents().insertOrAssign("b", runningAgent("b", "second"));
        store.agents().insertOrAssign("a", runningAgent("a", "first"));
        store.projects().insertOrAssign("project:1",
                                        parse(R"({"id":"project:1","rootPath":"/w"})"));
        store.creations().insertOrAssign("client:key", "b");
        store.receipts().insertOrAssign("a:m1", parse(R"({"status":"accepted","messageId":"m1"})"));
        store.forks().insertOrAssign("fork:c:k", parse(R"({"state":"attempting"})"));
        store.resolvedQuestions().insert("a:permission-1");
        store.pendingAsyncQuestions().insert("a:permission-2");
        store.legacyOrigins().insertOrAssign("a", "/legacy");
        await(store.save());
        // Without this close the second store below could not take the lock on the folder.
        await(store.close());
    }

    // The file keeps the status as it stood but never a turn or a pending request.
    json::object file = sessionsObject();
    const json::object& written = file.at("agents").as_array().at(0).as_object();
    EXPECT_EQ(written.at("status"), "running");
    EXPECT_TRUE(written.at("activeTurn").is_null());
    EXPECT_TRUE(written.at("pendingPermissions").as_array().empty());
    std::vector<std::string> members;
    for (const auto& member : file)
        members.emplace_back(member.key());
    EXPECT_EQ(members, (std::vector<std::string>{"version", "agents", "projects", "creations",
                                                 "receipts", "forks", "resolvedQuestions",
                                                 "pendingAsyncQuestions", "legacyOrigins"}));

    SessionStore reloaded(folder());
    await(reloaded.load());
    EXPECT_EQ(keysOf(reloaded.agents()), (std::vector<std::string>{"b", "a"}));
    const json::object& agent = reloaded.agents().at("a");
    EXPECT_EQ(agent.at("title"), "first");
    // The file still says running, so it is the load that turns the status to idle: a turn of the
    // earlier run cannot still be going on in this one.
    EXPECT_EQ(agent.at("status"), "idle");
    EXPECT_TRUE(agent.at("activeTurn").is_null());
    EXPECT_TRUE(agent.at("pendingPermissions").as_array().empty());
    // The native handle is kept, unlike the turn and the pending requests, which belong to the
    // earlier run.
    EXPECT_EQ(agent.at("persistence").at("nativeHandle"), "th");
    EXPECT_EQ(reloaded.projects().at("project:1").at("rootPath"), "/w");
    EXPECT_EQ(reloaded.creations().at("client:key"), "b");
    EXPECT_EQ(reloaded.receipts().at("a:m1").at("status"), "accepted");
    EXPECT_EQ(reloaded.forks().at("fork:c:k").at("state"), "attempting");
    EXPECT_EQ(textsOf(reloaded.resolvedQuestions()), (std::vector<std::string>{"a:permission-1"}));
    EXPECT_EQ(textsOf(reloaded.pendingAsyncQuestions()),
              (std::vector<std::string>{"a:permission-2"}));
    EXPECT_EQ(reloaded.legacyOrigins().at("a"), "/legacy");
    closeQuietly(reloaded);
}

TEST_F(SessionStoreTest, LoadSkipsWhatItCannotUseAndKeepsTheRest) {
    // Unusable entries are dropped one by one: records without a string id, creations whose value
    // is not a string, receipts that are not objects. A whole forks or legacyOrigins of the wrong
    // type reads as empty, whereas agents, projects or a question list of the wrong type makes
    // load refuse the file, as the next test shows.
    writeSessions(R"({"version":1,
        "agents":[{"id":"a","title":"old"},{"title":"no id"},{"id":5},"text",{"id":"b"},
                  {"id":"a","title":"new"}],
        "projects":[{"id":"p"},[],{"id":null}],
        "creations":{"c1":"a","c2":7,"c3":{}},
        "receipts":{"r1":{"status":"sending"},"r2":"accepted"},
        "forks":[{"state":"accepted"}],
        "resolvedQuestions":["a:q1",3,"a:q2"],
        "pendingAsyncQuestions":["a:q2","a:q3",null],
        "legacyOrigins":"not an object",
        "unknown":true})");
    SessionStore store(folder());
    await(store.load());
    // A later record with a known id replaces the earlier one in its place.
    EXPECT_EQ(keysOf(store.agents()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(store.agents().at("a").at("title"), "new");
    EXPECT_EQ(keysOf(store.projects()), (std::vector<std::string>{"p"}));
    EXPECT_EQ(store.creations().size(), 1u);
    EXPECT_EQ(store.creations().at("c1"), "a");
    EXPECT_EQ(keysOf(store.receipts()), (std::vector<std::string>{"r1"}));
    EXPECT_TRUE(store.forks().empty());
    EXPECT_TRUE(store.legacyOrigins().empty());
    // A question both resolved and pending is resolved.
    EXPECT_EQ(textsOf(store.resolvedQuestions()), (std::vector<std::string>{"a:q1", "a:q2"}));
    EXPECT_EQ(textsOf(store.pendingAsyncQuestions()), (std::vector<std::string>{"a:q3"}));
    closeQuietly(store);
}

TEST_F(SessionStoreTest, RefusedFilesEmptyTheStateReleaseTheLockAndStayOnDisk) {
    struct Case {
        const char* text;
        const char* expected; // a code, or the start of the uncoded failure's marker
    };
    // In the last row agents and resolvedQuestions are well formed and the fault comes after them,
    // so it shows that a load failing late does not leave half of the file in memory.
    const Case cases[] = {
        {R"({"version":1,"agents":[{"id":"a"})", "<uncoded> invalid JSON"},
        {"not json", "<uncoded> invalid JSON"},
        {"", "<uncoded> invalid JSON"},
        {"[]", "session_store_invalid"},
        {R"({"version":2})", "session_store_invalid"},
        {R"({"version":"1"})", "session_store_invalid"},
        {R"({"agents":[]})", "session_store_invalid"},
        {R"({"version":1,"agents":{}})", "<uncoded> sessions.json: agents"},
        {R"({"version":1,"projects":"p"})", "<uncoded> sessions.json: projects"},
        {R"({"version":1,"agents":[{"id":"a"}],"resolvedQuestions":["q"],
             "pendingAsyncQuestions":5})",
         "<uncoded> sessions.json: pendingAsyncQuestions"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.text);
        writeSessions(entry.text);
        SessionStore store(folder());
        std::string code = codeOf(failureOf(store.load()));
        // rfind from position 0 can match nowhere but at the start, so this is a prefix test; the
        // rest of the message may vary.
        EXPECT_EQ(code.rfind(entry.expected, 0), 0u) << code;
        EXPECT_FALSE(store.isLoaded());
        EXPECT_TRUE(store.agents().empty());
        EXPECT_TRUE(store.resolvedQuestions().empty());
        // A store whose load failed must not save: it would replace the damaged file with its
        // empty state and lose what could still be mended.
        EXPECT_EQ(codeOf(failureOf(store.save())), codes::notOpen);
        EXPECT_EQ(sessions().toStdString(), entry.text);
        // The lock was released: another store over the folder can take it now.
        writeSessions(R"({"version":1})");
        SessionStore next(folder());
        await(next.load());
        // next has to give up the lock here, or the second load of the failed store below could
        // not take it.
        closeQuietly(next);
        // The failed store may try again once the file is fixed.
        await(store.load());
        EXPECT_TRUE(store.isLoaded());
        closeQuietly(store);
    }
}

// The limit is 16,777,216 bytes, which is 16 MiB, and it is inclusive.
TEST_F(SessionStoreTest, FilesUpToTheLimitLoadAndOneByteMoreIsRefused) {
    const std::string head = R"({"version":1,"agents":[{"id":"a"}],"pad":")";
    const std::string tail = "\"}";
    // The filler is the limit less the lengths of head and tail, so the file comes to the exact
    // size. It sits in a member that load does not know and ignores, so the agent stays small.
    std::string exact = head + std::string(16'777'216 - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(exact.size(), 16'777'216u);
    writeSessions(bytesOf(exact));
    {
        SessionStore store(folder());
        await(store.load(), 60s);
        EXPECT_TRUE(store.agents().contains("a"));
        closeQuietly(store);
    }

    std::string over = head + std::string(16'777'217 - head.size() - tail.size(), 'x') + tail;
    writeSessions(bytesOf(over));
    SessionStore store(folder());
    EXPECT_EQ(codeOf(failureOf(store.load())), codes::tooLarge);
    EXPECT_TRUE(store.agents().empty());
    // The refused file keeps its full length: it is neither cut nor replaced.
    EXPECT_EQ(QFileInfo(sessionsPath()).size(), 16'777'217);
    writeSessions(R"({"version":1})");
    // A load that succeeds here shows that the refusal for size released the lock as well.
    SessionStore next(folder());
    await(next.load());
    closeQuietly(next);
}

// A save never leaves a file that the next start would refuse; the previous file stays.
TEST_F(SessionStoreTest, SnapshotsThatLoadWouldRefuseAreNotWritten) {
    SessionStoreOptions options;
    // Low limits keep the test quick, and both the size and the depth can be met exactly with a
    // handful of values.
    options.maxFileBytes = 400;
    options.maxDepth = 8;
    SessionStore store(folder(), options);
    await(store.load());
    await(store.save());
    const QByteArray before = sessions();

    // Size: pad one record so the snapshot is exactly at the limit, then one byte over it.
    json::object& agent = store.agents().insertOrAssign("a", json::object());
    agent["title"] = "";
    // Measured with an empty title, so that each x added makes the snapshot one byte longer: 400 -
    // base of them reach the limit and 401 - base go one past it. The base already counts the id
    // that the store adds to the record.
    const std::size_t base = store.encode().size();
    agent["title"] = std::string(400 - base, 'x');
    ASSERT_EQ(store.encode().size(), 400u);
    await(store.save());
    {
        store.agents().at("a")["title"] = std::string(401 - base, 'x');
        EXPECT_EQ(codeOf(failureOf(store.save())), codes::tooLarge);
        EXPECT_EQ(sessions().size(), 400);
        // A short title makes room under the 400 bytes for the nested lists, so that what follows
        // tests depth and not size.
        store.agents().at("a")["title"] = "t";
    }

    // Depth: the file object, agents, the record and five nested lists make eight levels.
    json::value nested = json::array();
    // One empty list wrapped four times gives the five lists.
    for (int i = 0; i < 4; ++i) {
        json::array outer;
        outer.push_back(std::move(nested));
        nested = std::move(outer);
    }
    // Copied, not moved, because the same value is wrapped once more below to make the ninth
    // level.
    store.agents().at("a")["deep"] = nested;
    await(store.save());
    const QByteArray deepest = sessions();
    json::array deeper;
    deeper.push_back(nested);
    store.agents().at("a")["deep"] = std::move(deeper);
    EXPECT_EQ(codeOf(failureOf(store.save())), codes::invalid);
    // Takes the nested list out so that the refusals below have the bad text or number as their
    // cause and not the depth.
    store.agents().at("a").erase("deep");

    // \xC3 opens a two-byte character, but \x28 is a plain bracket and cannot continue it, so the
    // text is not UTF-8.
    store.agents().at("a")["title"] = std::string("\xC3\x28", 2);
    EXPECT_EQ(codeOf(failureOf(store.save())), codes::invalid);
    store.agents().at("a")["title"] = "t";
    // Keys are checked like values: \xFF occurs nowhere in valid UTF-8.
    store.receipts().insertOrAssign(std::string("\xFF:m", 3), json::object());
    EXPECT_EQ(codeOf(failureOf(store.save())), codes::invalid);
    store.receipts().clear();
    // JSON has no way to write NaN, so the save must refuse it rather than write text that cannot
    // be read back.
    store.agents().at("a")["score"] = std::nan("");
    EXPECT_EQ(codeOf(failureOf(store.save())), codes::invalid);
    // None of the four refusals since the deepest accepted save has changed the file.
    EXPECT_EQ(sessions(), deepest);
    await(store.close());

    // What was written at the limits loads back under the same limits.
    SessionStore reloaded(folder(), options);
    await(reloaded.load());
    EXPECT_TRUE(reloaded.agents().at("a").contains("deep"));
    closeQuietly(reloaded);
    EXPECT_NE(before, deepest);
}

TEST_F(SessionStoreTest, RecordsAreWrittenUnderTheirKeySoTheyLoadBackThere) {
    {
        SessionStore store(folder());
        await(store.load());
        // The map key wins over the record's own id. Written as it stands, this record would load
        // back under b.
        store.agents().insertOrAssign("a", parse(R"({"id":"b","title":"mislabelled"})"));
        // A record without an id would be skipped at the next load, so the save has to add one
        // from the key.
        store.agents().insertOrAssign("c", parse(R"({"title":"unlabelled"})"));
        await(store.save());
        await(store.close());
    }
    SessionStore reloaded(folder());
    await(reloaded.load());
    EXPECT_EQ(keysOf(reloaded.agents()), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(reloaded.agents().at("a").at("title"), "mislabelled");
    EXPECT_EQ(reloaded.agents().at("c").at("id"), "c");
    closeQuietly(reloaded);
}

TEST_F(SessionStoreTest, StateErrorsBeforeLoadAndAfterClose) {
    writeSessions(R"({"version":1,"agents":[{"id":"a"}]})");
    const QByteArray before = sessions();
    SessionStore store(folder());
    EXPECT_EQ(codeOf(failureOf(store.save())), codes::notOpen);

    // Concurrent loads share one run.
    auto first = store.load();
    auto second = store.load();
    // Both callers wait on the same run, so the file is read once and the lock is not asked for
    // twice.
    EXPECT_TRUE(first.sameAs(second));
    await(first);
    EXPECT_TRUE(store.load().isDone());

    auto closing = store.close();
    EXPECT_TRUE(closing.sameAs(store.close()));
    await(closing);
    // Closing is final for load, which reports closed, while save reports notOpen, just as it did
    // before the load.
    EXPECT_EQ(codeOf(failureOf(store.load())), codes::closed);
    // The change gives the refused save something to write, so the unchanged file below means that
    // nothing was written.
    store.agents().at("a")["title"] = "changed";
    EXPECT_EQ(codeOf(failureOf(store.save())), codes::notOpen);
    EXPECT_EQ(sessions(), before);
    // The maps keep their content after the close.
    EXPECT_EQ(store.agents().size(), 1u);
}

TEST_F(SessionStoreTest, ErasingKeepsTheOrderOfTheRest) {
    SessionStore store(folder());
    await(store.load());
    for (const char* id : {"a", "b", "c", "d"})
        store.agents().insertOrAssign(id, json::object());
    // This reference is held while a record before it is erased and another is added; neither may
    // move or destroy the record it refers to.
    json::object& kept = store.agents().at("d");
    kept["title"] = "held";
    store.agents().erase("a");
    store.agents().insertOrAssign("e", json::object());
    EXPECT_EQ(keysOf(store.agents()), (std::vector<std::string>{"b", "c", "d", "e"}));
    EXPECT_EQ(kept.at("title"), "held");
    store.resolvedQuestions().insert("x");
    store.resolvedQuestions().insert("y");
    store.resolvedQuestions().insert("z");
    store.resolvedQuestions().erase("x");
    // Erasing drops the old place, so x comes back at the end, behind y and z.
    store.resolvedQuestions().insert("x");
    await(store.save());
    json::object file = sessionsObject();
    // Index 2 is d among b, c, d and e, which shows that the change made through the reference is
    // the one that got saved.
    EXPECT_EQ(file.at("agents").as_array().at(2).at("title"), "held");
    EXPECT_EQ(platform::dumpJson(file.at("resolvedQuestions")), R"(["y","z","x"])");
    closeQuietly(store);
}

// A failed write of the newest snapshot leaves the file behind memory: the store writes again by
// itself until a write holds, and a last time at its close.
TEST_F(SessionStoreTest, AFailedWriteIsTriedAgainUntilOneHoldsAndAtTheClose) {
    // Both counters stand outside the stores so that they outlive them, and are atomic so that
    // they stay correct whichever thread calls the writer.
    std::atomic<int> writes{0};
    std::atomic<int> failing{1};
    // Stands in for the real writer: it counts each attempt, failed ones included, fails as long
    // as failing is above zero, and otherwise passes the snapshot on to the real one.
    auto writer = [&](const QString& pending, const QString& target, const std::string& text) {
        ++writes;
        if (failing.load() > 0) {
            --failing;
            throw platform::FileSystemError(ENOSPC, pending, "no space left on device");
        }
        tolvane::session::writeSessionFile(pending, target, text);
    };
    {
        SessionStoreOptions options;
        options.writer = writer;
        options.rewriteDelay = 10ms;
        SessionStore store(folder(), options);
        testing_support::await(store.load());
        store.projects().insertOrAssign("p1", json::object{{"id", "p1"}});
        // The save reports the failure, but unlike a refused save it does not take the change
        // back: p1 stays in memory and reaches the disk with the retry.
        EXPECT_NE(failureOf(store.save()), nullptr);
        ASSERT_TRUE(testing_support::waitFor([&] { return sessions().contains("p1"); }));
        // One failed write and one retry that held.
        EXPECT_EQ(writes.load(), 2);
        closeQuietly(store);
        EXPECT_EQ(writes.load(), 2) << "nothing left to write at the close";
    }
    SessionStoreOptions options;
    options.writer = writer;
    // A retry after an hour cannot happen within the test, so p2 can reach the file in no other
    // way than through the close.
    options.rewriteDelay = std::chrono::hours(1);
    SessionStore store(folder(), options);
    testing_support::await(store.load());
    store.projects().insertOrAssign("p2", json::object{{"id", "p2"}});
    // The first half used up the single failure, so it is armed again for the save below; the
    // write at the close then finds it at zero and goes through.
    failing = 1;
    EXPECT_NE(failureOf(store.save()), nullptr);
    closeQuietly(store);
    EXPECT_TRUE(sessions().contains("p2")) << "the close wrote what the failed write held";
}
