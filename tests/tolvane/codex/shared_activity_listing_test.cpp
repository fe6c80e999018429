// The listing of a running app-server's loaded threads over the shared client and the fake
// Codex in proxy mode.
#include "tolvane/codex/shared_activity_listing.h"

#include "codex_rpc_fixture.h"

namespace {

using namespace codex_rpc_testing;
using tolvane::codex::listSharedActivity;
using tolvane::codex::SharedActivityListing;

// The null default marks the last page. Ids and cursor are plain JSON values rather than strings,
// so a test can also build broken pages, such as one with the number 7 among its ids or 5 as its
// cursor.
json::object page(json::array ids, json::value nextCursor = nullptr) {
    return loadedPage(std::move(ids), std::move(nextCursor));
}

json::object thread(const std::string& id, const std::string& status) {
    return threadAnswer(id, "Thread " + id, status);
}

// The expected params are part of the rule: a read that asked for the turns as well would not
// match it, and its test would miss the answer it counts on.
json::object readRule(const std::string& id, json::object answer) {
    return fake::ruleFor("thread/read", {{"threadId", id}, {"includeTurns", false}},
                         {fake::result(std::move(answer))});
}

// Builds the answer to one page request. With "c1" the rule waits for limit 100 and that cursor.
// Without a cursor the expected params are just the limit, which a request for a later page
// satisfies too, hence the bound on occurrences below.
json::object pageRule(std::optional<std::string> cursor, json::object answer) {
    json::object params{{"limit", 100}};
    if (cursor)
        params["cursor"] = *cursor;
    json::object made =
        fake::ruleFor("thread/loaded/list", std::move(params), {fake::result(std::move(answer))});
    // The first page's rule must not take later pages, whose params hold a cursor as well.
    if (!cursor)
        made["occurrence"] = 1;
    return made;
}

class SharedActivityListingTest : public FakeCodexFixture {
protected:
    // Every call builds a client of its own. The scenario is taken by value because the record
    // file is added to it here, and keep takes over the client, so callers hold a plain reference.
    SharedCodexRpc& client(fake::Scenario scenario) {
        scenario.record(recordPath());
        return keep(std::make_unique<SharedCodexRpc>(QStringLiteral("/x/app-server-control.sock"),
                                                     withScenario(scenario, sharedOptions())));
    }

    // For tests that need nothing but the outcome. It blocks until the listing settles, for up to
    // 30 seconds, and a test that must ask the client something afterwards calls client itself.
    SharedActivityListing list(fake::Scenario scenario) {
        return testing_support::await(listSharedActivity(client(std::move(scenario))), 30s);
    }

    // The params of every `method` call the fake read.
    std::vector<json::value> paramsOf(std::string_view method) const {
        return codex_rpc_testing::paramsOf(received(), method);
    }
};

// Five loaded threads come in over two pages, and each is read because the page gives an id but no
// status. Of the five, t3 (notLoaded) and t4 (systemError) are dropped without failing the
// listing, which leaves rows for t1, t2 and t5.
TEST_F(SharedActivityListingTest, PagesThroughTheLoadedThreadsAndRowsTheActiveAndIdleOnes) {
    fake::Scenario scenario;
    scenario.on(pageRule(std::nullopt, page({"t1", "t2", "t3"}, "c1")))
        .on(pageRule("c1", page({"t4", "t5"})))
        .on(readRule("t1", thread("t1", "active")))
        .on(readRule("t2", thread("t2", "idle")))
        .on(readRule("t3", thread("t3", "notLoaded")))
        .on(readRule("t4", thread("t4", "systemError")))
        .on(readRule("t5", thread("t5", "active")));
    SharedCodexRpc& shared = client(scenario);
    const SharedActivityListing listing = testing_support::await(listSharedActivity(shared), 30s);

    ASSERT_TRUE(listing.succeeded) << listing.failure.value_or("");
    EXPECT_EQ(listing.failure, std::nullopt);
    // Asked for after the listing, because the id ends in the number of the connection: it would
    // still end in 0 before the listing's first request connects, and the rows must carry the id
    // of the connection that served them.
    const std::string source = shared.sourceId();
    EXPECT_TRUE(source.ends_with("-1")) << source;
    ASSERT_EQ(listing.rows.size(), 3u);
    const json::object& row = listing.rows.at("t1");
    // Keys in the order phones and the catalog expect them.
    EXPECT_EQ(platform::dumpJson(row),
              R"({"id":"t1","sourceClientId":")" + source + R"(","continuity":")" + source +
                  R"(","threadRuntimeStatus":{"type":"active"},"title":"Thread t1",)"
                  R"("cwd":"/work/t1","createdAt":1700000000,"updatedAt":1700000100})");
    EXPECT_EQ(listing.rows.at("t2").at("threadRuntimeStatus").at("type"), "idle");
    EXPECT_TRUE(listing.rows.contains("t5"));

    // The first request must leave the cursor out altogether rather than send null, and the second
    // must hand back exactly the cursor that the first page gave.
    EXPECT_EQ(paramsOf("thread/loaded/list"),
              (std::vector<json::value>{json::parse(R"({"limit":100})"),
                                        json::parse(R"({"limit":100,"cursor":"c1"})")}));
    EXPECT_EQ(paramsOf("thread/read").size(), 5u);
}

// A listing is all or nothing. In the failed read case t1 is answered properly and t2 is refused,
// and still no row for t1 may come out, since a partial listing would look like a complete one.
TEST_F(SharedActivityListingTest, BadPagesAndBadThreadsFailTheWholeListing) {
    struct Case {
        const char* name;
        std::vector<json::object> rules;
        const char* failure;
    };
    // Faults in ids and threads give codex_invalid_catalog, and faults in paging give
    // codex_invalid_cursor. A cursor equal to the one just sent, or a new cursor on a page without
    // ids, would let paging go on without getting anywhere. An error answered by the server itself
    // comes out as codex_request_rejected.
    const Case cases[] = {
        {"an id that is not text",
         {pageRule(std::nullopt, page({"t1", 7}))},
         "codex_invalid_catalog"},
        {"no data", {pageRule(std::nullopt, {{"nextCursor", nullptr}})}, "codex_invalid_catalog"},
        {"a repeated cursor",
         {pageRule(std::nullopt, page({"t1"}, "c1")), pageRule("c1", page({"t2"}, "c1"))},
         "codex_invalid_cursor"},
        {"an empty cursor", {pageRule(std::nullopt, page({"t1"}, ""))}, "codex_invalid_cursor"},
        {"a cursor that is not text",
         {pageRule(std::nullopt, page({"t1"}, 5))},
         "codex_invalid_cursor"},
        {"an empty page with a fresh cursor",
         {pageRule(std::nullopt, page({"t1"}, "c1")), pageRule("c1", page({}, "c2"))},
         "codex_invalid_cursor"},
        {"a thread of another id",
         {pageRule(std::nullopt, page({"t1"})), readRule("t1", thread("t9", "active"))},
         "codex_invalid_catalog"},
        {"a thread without a status object",
         {pageRule(std::nullopt, page({"t1"})),
          readRule("t1", {{"thread", {{"id", "t1"}, {"status", "active"}}}})},
         "codex_invalid_catalog"},
        {"no thread",
         {pageRule(std::nullopt, page({"t1"})), readRule("t1", json::object{})},
         "codex_invalid_catalog"},
        {"a failed read",
         {pageRule(std::nullopt, page({"t1", "t2"})), readRule("t1", thread("t1", "active")),
          fake::ruleFor("thread/read", {{"threadId", "t2"}},
                        {fake::error({{"code", -32600}, {"message", "no"}})})},
         "codex_request_rejected"},
    };
    // Each case gets a fresh scenario and client, so neither rules nor a connection carry over
    // from the case before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::Scenario scenario;
        for (const json::object& made : c.rules)
            scenario.on(made);
        const SharedActivityListing listing = list(scenario);
        EXPECT_FALSE(listing.succeeded);
        EXPECT_TRUE(listing.rows.empty());
        EXPECT_EQ(listing.failure, std::optional<std::string>(c.failure));
    }
}

TEST_F(SharedActivityListingTest, TheListingIsBoundedInIdsAndInPages) {
    // 41 pages of 100 ids and one more id: the 4,097th fails the listing before any read.
    fake::Scenario tooMany;
    // Forty pages bring 4,000 ids and the 41st takes the total to 4,100, so the bound is crossed
    // inside a page and not at the end of one.
    for (int index = 0; index < 42; ++index) {
        json::array ids;
        // Page number and position make each id unique, for example t307 for position 7 of page 3,
        // so the total does not depend on how repeated ids are counted.
        for (int id = 0; id < (index < 41 ? 100 : 1); ++id)
            ids.emplace_back("t" + std::to_string(index * 100 + id));
        // Page 0 is asked for without a cursor and hands out c1, c1 fetches page 1, which hands
        // out c2, and so on until c41 fetches the last page with a null cursor.
        const std::optional<std::string> cursor =
            index == 0 ? std::nullopt : std::optional<std::string>("c" + std::to_string(index));
        tooMany.on(pageRule(
            cursor, page(std::move(ids), index < 41 ? json::value("c" + std::to_string(index + 1))
                                                    : json::value(nullptr))));
    }
    SharedActivityListing listing = list(tooMany);
    EXPECT_EQ(listing.failure, std::optional<std::string>("codex_catalog_too_large"));
    // Reads start after all pages are in, so a listing that fails on its size must not have sent
    // one.
    EXPECT_TRUE(paramsOf("thread/read").empty());

    // A server that hands out a fresh cursor with every one-id page stops at the page cap.
    QFile::remove(recordPath());
    fake::Scenario endless;
    endless.set("defaultResult", page({"t"}, "again"));
    // These rules go by the count of the call and not by its cursor: the third page request gets
    // t3 and c3. Every page therefore has a new id and a new cursor, and no other paging check can
    // end the listing.
    for (int index = 1; index <= 70; ++index) {
        const std::string id = "t" + std::to_string(index);
        const std::string cursor = "c" + std::to_string(index);
        endless.on(fake::rule("thread/loaded/list", index,
                              {fake::result(page({json::value(id)}, json::value(cursor)))}));
    }
    listing = list(endless);
    EXPECT_EQ(listing.failure, std::optional<std::string>("codex_invalid_cursor"));
    // A repeated cursor gives the same failure code, so the number of requests is what shows that
    // the page cap stopped it. The count holds because the record of the first half was removed
    // above.
    EXPECT_EQ(paramsOf("thread/loaded/list").size(),
              tolvane::codex::SharedActivityListingLimits{}.maxPages);
}

TEST_F(SharedActivityListingTest, ReadsRunFourAtATime) {
    // The fake answers the reads only when four are waiting, and those four answers fail the
    // listing: one that read a thread at a time would never be answered, one that read more than
    // four at once would have sent more reads than these.
    fake::Scenario scenario;
    // Eight ids make two batches, so there are four more threads that a listing without the limit
    // could have asked for.
    json::array ids;
    for (int id = 0; id < 8; ++id)
        ids.emplace_back("t" + std::to_string(id));
    scenario.on(pageRule(std::nullopt, page(ids)));
    scenario.on(fake::holdRule("thread/read", 4, true, {fake::resultParams()}));
    const SharedActivityListing listing = list(scenario);
    // resultParams gives no thread object: the batch was answered, and judged.
    EXPECT_EQ(listing.failure, std::optional<std::string>("codex_invalid_catalog"));
    // Exactly four also shows that the failed first batch kept t4 to t7 from being requested.
    EXPECT_EQ(paramsOf("thread/read").size(), 4u);
}

// The fake answers the read with a close frame (opcode 8) instead of a result. The read in flight
// must end with the connection's own failure code, and the listing passes that code on unchanged.
TEST_F(SharedActivityListingTest, AConnectionLostDuringTheListingFailsIt) {
    fake::Scenario scenario;
    scenario.on(pageRule(std::nullopt, page({"t1"})));
    scenario.on(fake::rule("thread/read", {fake::frame({.opcode = 8})}));
    const SharedActivityListing listing = list(scenario);
    EXPECT_FALSE(listing.succeeded);
    EXPECT_EQ(listing.failure, std::optional<std::string>("codex_disconnected"));
}

} // namespace
