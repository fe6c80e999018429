// Whole and paged reads of Codex threads, history pages of "codex-local:" ids and the full text
// of their long items.
#include "tests/tolvane/session/history_reader_fixture.h"
#include "tolvane/session/history_reader.h"

#include "platform/base64.h"

using namespace session_testing;
using tolvane::session::HistoryReader;

namespace {

// Starts the service for each test and gives two ways in: read() asks the reader directly, while
// the other helpers send requests through the service as a client would.
class HistoryReads : public HistoryFixture {
protected:
    void SetUp() override {
        HistoryFixture::SetUp();
        await(m_service->start());
    }
    HistoryReader& reader() { return m_service->history(); }
    // Returns a copy of the thread, so tests that care whether callers share one result must call
    // the reader themselves.
    Map read(const std::string& threadId) { return *await(reader().readNativeThread(threadId)); }

    // A null cursor is left out of the message, which asks for the newest page.
    Map fetchPage(const std::string& threadId, json::value cursor, bool defer = false) {
        Map message{{"agentId", "codex-local:" + threadId}, {"historyPage", true}};
        if (!cursor.is_null())
            message["historyCursor"] = cursor;
        if (defer)
            message["deferDetails"] = true;
        return handle("fetch_agent_request", message);
    }

    Map content(const std::string& agentId, const std::string& ref, json::value offset) {
        // The query travels as JSON text inside the request, not as a nested map, so it has to be
        // dumped first.
        Map query{{"agentId", agentId}, {"contentRef", ref}, {"offset", offset}};
        return handle("fetch_recent_provider_sessions_request",
                      Map{{"providers", json::array{"pelvaro-history-content"}},
                          {"query", platform::dumpJson(query)}});
    }
    // Takes the whole query, so that a test can leave out or misshape single members.
    std::string contentFailure(Map query) {
        return failure("fetch_recent_provider_sessions_request",
                       Map{{"providers", json::array{"pelvaro-history-content"}},
                           {"query", platform::dumpJson(query)}});
    }
};

// Record ids of a page: the item ids, or the turn id for a turn without items.
std::vector<std::string> recordIds(const Map& thread) {
    std::vector<std::string> ids;
    for (const auto& turn : thread.at("turns").as_array()) {
        const auto& items = turn.at("items").as_array();
        if (items.empty())
            ids.emplace_back(turn.at("id").as_string());
        for (const auto& item : items)
            ids.emplace_back(item.at("id").as_string());
    }
    return ids;
}

} // namespace

// Reads a thread that needs several pages of both listings and checks the joined result, the
// number of calls and that nothing is left behind.
TEST_F(HistoryReads, PagedReadAssemblesTurnsAndItemsInOrder) {
    // 12 items, four to a turn, make three turns; the 147 empty ones added below bring the total
    // to 150.
    ScriptedThread thread = threadOf("t1", 12, 4);
    thread.name = "Codex named it";
    thread.turns[1].items[0]["startedAtMs"] = 1700000000000;
    // 150 turns: two pages of the turn listing.
    for (int n = 0; n < 147; ++n)
        thread.turns.push_back({turn("empty-" + std::to_string(n)), {}});
    serve(thread);
    // The scripted thread has no status, so the one in the result can only come from here.
    m_activity->setStatus("t1", Map{{"type", "idle"}});

    const Map result = read("t1");
    EXPECT_EQ(result.at("id"), "t1");
    EXPECT_EQ(result.at("name"), "Codex named it");
    EXPECT_EQ(result.at("status"), (Map{{"type", "idle"}}));
    const auto& turns = result.at("turns").as_array();
    ASSERT_EQ(turns.size(), 150u);
    // The script does not set this member; the reader adds it to a turn it has put together.
    EXPECT_EQ(turns[0].at("itemsView"), "full");
    EXPECT_EQ(turns[1].at("items").at(0).at("id"), "m4");
    EXPECT_EQ(turns[1].at("items").at(0).at("startedAtMs"), 1700000000000);
    // Item 3 of turn 2 is number 2 * 4 + 3 = 11, which shows that items went to the right turn in
    // the right order.
    EXPECT_EQ(turns[2].at("items").at(3).at("id"), "m11");
    EXPECT_TRUE(turns[149].at("items").as_array().empty());

    EXPECT_EQ(m_codex->callCount("thread/turns/list"), 2u);
    // The reader takes one item per page, so 12 items need 12 calls; the last answer has a null
    // cursor and ends the listing.
    EXPECT_EQ(m_codex->callCount("thread/items/list"), 12u);
    const auto reads = m_codex->calls("thread/read");
    ASSERT_EQ(reads.size(), 1u);
    // thread/read gives only the metadata here, and the turns come from the listings.
    EXPECT_EQ(reads[0].params->at("includeTurns"), false);
    // A finished read must take itself off the list of running reads, or later callers would join
    // it.
    EXPECT_TRUE(m_service->live().threadReads.empty());
}

// If the paged listing is refused at its start, the reader asks for the whole thread in one call.
// Later refusals and other failures end the read.
TEST_F(HistoryReads, ARefusedTurnListingFallsBackOnlyOnTheFirstPage) {
    ScriptedThread thread = threadOf("t1", 3);
    serve(thread);
    // Used up by the first listing call, ahead of the handler that serve() installed.
    m_codex->enqueue("thread/turns/list",
                     FakeAnswer::error(tolvane::codex::codes::methodUnavailable, true));
    const Map whole = read("t1");
    EXPECT_EQ(recordIds(whole), (std::vector<std::string>{"m0", "m1", "m2"}));
    const auto reads = m_codex->calls("thread/read");
    // The first read fetched the metadata, the second is the fallback and asks for the turns as
    // well. Its items come with it, so the item listing is not used.
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1].params->at("includeTurns"), true);
    EXPECT_EQ(m_codex->callCount("thread/items/list"), 0u);

    // The same refusal after the first page fails the read.
    for (int n = 0; n < 120; ++n)
        scripted("t1").turns.push_back({turn("more-" + std::to_string(n)), {}});
    serve(scripted("t1"));
    m_codex->clearLogs();
    // Replaces the served listing by one that gives 100 turns and the cursor "c1", then refuses
    // the call that carries it.
    m_codex->answer("thread/turns/list", [&](const std::optional<Map>& params) {
        if (params->contains("cursor"))
            return FakeAnswer::error(tolvane::codex::codes::methodUnavailable, true);
        json::array data;
        for (int n = 0; n < 100; ++n)
            data.push_back(Map{{"id", "x" + std::to_string(n)},
                               {"status", "completed"},
                               {"items", json::array()}});
        return FakeAnswer::result(Map{{"data", data}, {"nextCursor", "c1"}});
    });
    // The reader already holds 100 turns at this point and does not start over with the whole
    // thread.
    EXPECT_EQ(failureCode([&] { read("t1"); }), "codex_method_unavailable");
    // A refusal that may have had an effect is no refusal of the method.
    m_codex->answer("thread/turns/list", FakeAnswer::timeout());
    // The timeout comes on the very first page, so it is the kind of failure and not its position
    // that rules out the fallback.
    EXPECT_EQ(failureCode([&] { read("t1"); }), "codex_rpc_timeout");
}

// Gives the reader one malformed listing at a time. The read must fail as a whole rather than
// return a partial thread, and it must clean up after itself.
TEST_F(HistoryReads, MisshapenListingsFailTheRead) {
    serve(threadOf("t1", 1));
    // The next cursor is null unless given, which ends the listing after this page.
    auto page = [](json::array data, json::value next = nullptr) {
        return FakeAnswer::result(Map{{"data", std::move(data)}, {"nextCursor", next}});
    };
    // Builds well-formed turns, then applies the overrides to each, so that a case breaks just the
    // member it names.
    auto turns = [](int count, Map overrides = {}) {
        json::array data;
        for (int n = 0; n < count; ++n) {
            Map entry{{"id", "turn-" + std::to_string(n)},
                      {"status", "completed"},
                      {"items", json::array()}};
            for (auto& [key, value] : overrides)
                entry[key] = value;
            data.push_back(std::move(entry));
        }
        return data;
    };
    // Belongs to turn-0, the turn that turns(1) lists, so a page with this entry twice is wrong
    // only in its number of items.
    const Map itemEntry{{"turnId", "turn-0"}, {"item", Map{{"id", "m0"}, {"type", "x"}}}};
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, FakeAnswer>> answers;
        const char* code;
    };
    // The limits are 100 turns and one item to a page. In the repeated cursor case the first page
    // gives "c" and the page fetched with "c" gives it again; following it would never end.
    const std::vector<Case> cases = {
        {"101 turns in a page",
         {{"thread/turns/list", page(turns(101))}},
         "codex_history_unavailable"},
        {"a turn that holds items",
         {{"thread/turns/list", page(turns(1, {{"items", json::array{Map{{"id", "i"}}}}}))}},
         "codex_history_unavailable"},
        {"a turn status outside the four",
         {{"thread/turns/list", page(turns(1, {{"status", "paused"}}))}},
         "codex_history_unavailable"},
        {"an empty cursor",
         {{"thread/turns/list", page(turns(1), "")}},
         "codex_history_cursor_invalid"},
        {"a repeated cursor",
         {{"thread/turns/list", page(turns(1), "c")}, {"thread/turns/list", page({}, "c")}},
         "codex_history_cursor_invalid"},
        {"two items in a page",
         {{"thread/turns/list", page(turns(1))},
          {"thread/items/list", page(json::array{itemEntry, itemEntry})}},
         "codex_history_unavailable"},
        {"an item of a turn not listed",
         {{"thread/turns/list", page(turns(1))},
          {"thread/items/list",
           page(json::array{Map{{"turnId", "other"}, {"item", itemEntry.at("item")}}})}},
         "codex_history_unavailable"},
    };
    for (const auto& each : cases) {
        // The read has to use up what its case queued, or the rest would be served to the next
        // case.
        for (const auto& [method, answer] : each.answers)
            m_codex->enqueue(method, answer);
        EXPECT_EQ(failureCode([&] { read("t1"); }), each.code) << each.what;
        // A failed read is taken off the list as well, so that the next one starts afresh.
        EXPECT_TRUE(m_service->live().threadReads.empty()) << each.what;
    }
}

// Two callers that ask for the same thread while a read is running wait for that read together.
TEST_F(HistoryReads, ConcurrentReadsOfOneThreadShareOneSetOfCalls) {
    serve(threadOf("t1", 2));
    // Keeps the first read unfinished while the second caller joins.
    m_codex->hold("thread/read");
    auto first = platform::share(reader().readNativeThread("t1"));
    auto second = platform::share(reader().readNativeThread("t1"));
    ASSERT_TRUE(testing_support::spinUntil([&] { return m_codex->heldCount() == 1; }));
    // Ends the holding before the release, so that the separate read at the end is not held too.
    m_codex->unhold("thread/read");
    m_codex->releaseAll("thread/read");
    // One thread, not a copy for each caller.
    EXPECT_EQ(await(first), await(second));
    EXPECT_EQ(m_codex->callCount("thread/read"), 1u);
    EXPECT_EQ(m_codex->callCount("thread/turns/list"), 1u);
    EXPECT_TRUE(m_service->live().threadReads.empty());
    // A read after the first ended is a new one.
    read("t1");
    // The count goes from 1 to 2: the result is shared during the read but not kept for later
    // callers.
    EXPECT_EQ(m_codex->callCount("thread/read"), 2u);
}

// An empty id and one of 201 characters are refused, both by the reader and through the request
// with the "codex-local:" prefix.
TEST_F(HistoryReads, ThreadIdsAreCheckedBeforeCodexIsAsked) {
    EXPECT_EQ(failureCode([&] { read(""); }), "invalid_thread");
    EXPECT_EQ(failureCode([&] { read(std::string(201, 'a')); }), "invalid_thread");
    EXPECT_EQ(failure("fetch_agent_request", {{"agentId", "codex-local:" + std::string(201, 'a')},
                                              {"includeTurns", false}}),
              "invalid_thread");
    // Not even a metadata read may go out for such an id.
    EXPECT_TRUE(m_codex->calls().empty());
}

// Reads a thread that has no agent record, by its "codex-local:" id. includeTurns false gives the
// metadata alone, and leaving it out gives the thread with its turns.
TEST_F(HistoryReads, FetchOfACodexLocalIdGivesMetadataOrTheWholeThread) {
    ScriptedThread thread = threadOf("t1", 2);
    thread.preview = "hello";
    serve(thread);
    const Map metadata =
        handle("fetch_agent_request", {{"agentId", "codex-local:t1"}, {"includeTurns", false}});
    // The comparison is exact: the preview set above must not appear in the metadata reply.
    EXPECT_EQ(metadata, (Map{{"codexThread", Map{{"id", "t1"}, {"cwd", "/work/project"}}}}));
    const Map whole = handle("fetch_agent_request", {{"agentId", "codex-local:t1"}});
    EXPECT_EQ(recordIds(whole.at("codexThread").as_object()),
              (std::vector<std::string>{"m0", "m1"}));
    // Only a reply to a historyPage request carries a version, so a client can tell the two forms
    // apart.
    EXPECT_FALSE(whole.contains("historyVersion"));

    const Map resolved = await(m_service->resolveAgent("codex-local:t1"));
    // The agent is built from the thread's metadata and marked read-only.
    EXPECT_EQ(resolved, (Map{{"id", "codex-local:t1"},
                             {"cwd", "/work/project"},
                             {"provider", "codex"},
                             {"persistence", Map{{"nativeHandle", "t1"}}},
                             {"readOnly", true}}));
    // The record needs an absolute folder, so a relative one fails the lookup instead of being
    // passed on.
    scripted("t1").cwd = "relative/folder";
    serve(scripted("t1"));
    EXPECT_EQ(failureCode([&] { await(m_service->resolveAgent("codex-local:t1")); }),
              "codex_metadata_unavailable");
}

// Pages run from the newest records to the oldest, each with its records in thread order. A record
// is an item, or a turn that has no items.
TEST_F(HistoryReads, HistoryPagesWalkBackwardsByCursor) {
    // 245 items fill 49 turns; the empty turns end up at indexes 0, 10, 20, 30 and 40, so the page
    // borders have to count both kinds of record.
    ScriptedThread thread = threadOf("t1", 245, 5);
    // Five turns without items make 250 records.
    for (int n = 0; n < 5; ++n)
        thread.turns.insert(
            thread.turns.begin() + 10 * n,
            {turn("bare-" + std::to_string(n), n == 0 ? "failed" : "completed"), {}});
    serve(thread);
    // Lists the expected records straight from the script, by the same rule as recordIds.
    std::vector<std::string> all;
    for (const auto& t : thread.turns) {
        if (t.items.empty())
            all.emplace_back(t.turn.at("id").as_string());
        for (const auto& i : t.items)
            all.emplace_back(i.at("id").as_string());
    }
    ASSERT_EQ(all.size(), 250u);

    // A page holds 100 records, so 250 of them split into 150 to 249, then 50 to 149, then 0 to 49
    // with a null cursor.
    const Map first = fetchPage("t1", nullptr);
    EXPECT_EQ(first.at("historyVersion"), 1);
    EXPECT_EQ(recordIds(first.at("codexThread").as_object()),
              std::vector<std::string>(all.begin() + 150, all.end()));
    const json::value cursor1 = first.at("historyNextCursor");
    const Map second = fetchPage("t1", cursor1);
    EXPECT_EQ(recordIds(second.at("codexThread").as_object()),
              std::vector<std::string>(all.begin() + 50, all.begin() + 150));
    const Map third = fetchPage("t1", second.at("historyNextCursor"));
    const Map& oldest = third.at("codexThread").as_object();
    EXPECT_EQ(recordIds(oldest), std::vector<std::string>(all.begin(), all.begin() + 50));
    EXPECT_TRUE(third.at("historyNextCursor").is_null());
    // The failed turn without items: an empty item list and the failure text.
    const Map& bare = oldest.at("turns").at(0).as_object();
    EXPECT_EQ(bare.at("id"), "bare-0");
    EXPECT_TRUE(bare.at("items").as_array().empty());
    EXPECT_EQ(bare.at("error"), (Map{{"message", "任务执行失败"}}));

    // A cursor that names a turn without items carries a null item id.
    ScriptedThread small = threadOf("t2", 99, 5);
    small.turns.insert(small.turns.begin(), {turn("lonely"), {}});
    small.turns.insert(small.turns.begin(),
                       {turn("first"), {item("z", "agentMessage", {{"text", "z"}})}});
    serve(small);
    const Map page = fetchPage("t2", nullptr);
    EXPECT_EQ(page.at("historyNextCursor"), (Map{{"turnId", "lonely"}, {"itemId", nullptr}}));
}

// A cursor comes back from the client, so its shape is checked and its record must still be found
// in the thread it is used on.
TEST_F(HistoryReads, ForgedStaleAndForeignHistoryCursorsAreRefused) {
    serve(threadOf("t1", 150));
    serve(threadOf("t2", 150));
    // The newest 100 of 150 records begin at m50, in turn-10, so that is the pair the cursor
    // names.
    const json::value cursorOfT2 = fetchPage("t2", nullptr).at("historyNextCursor");
    // t2's cursor names an item id t1 also has, but in another turn.
    Map foreign = cursorOfT2.as_object();
    // Keeps the item id, which t1 does hold, and changes only the turn. It must still be refused,
    // because turn and item have to match together.
    foreign["turnId"] = "turn-x";
    // The first three are not maps, the fourth names an unknown item, the fifth has a turn id that
    // is not text, and the last pairs a real item with the wrong turn.
    for (const json::value& cursor :
         {json::value("turn-10"), json::value(12), json::value(json::array{"turn-1"}),
          json::value(Map{{"turnId", "turn-1"}, {"itemId", "nope"}}),
          json::value(Map{{"turnId", 5}, {"itemId", "m5"}}), json::value(foreign)}) {
        Map message{
            {"agentId", "codex-local:t1"}, {"historyPage", true}, {"historyCursor", cursor}};
        EXPECT_EQ(failure("fetch_agent_request", message), "invalid_cursor")
            << platform::dumpJson(cursor);
    }
    // A cursor whose record the thread no longer holds is stale.
    const json::value cursor = fetchPage("t1", nullptr).at("historyNextCursor");
    // Twenty turns of five items take m0 to m99 away, and with them m50, which the cursor names.
    scripted("t1").turns.erase(scripted("t1").turns.begin(), scripted("t1").turns.begin() + 20);
    serve(scripted("t1"));
    EXPECT_EQ(failure("fetch_agent_request", Map{{"agentId", "codex-local:t1"},
                                                 {"historyPage", true},
                                                 {"historyCursor", cursor}}),
              "invalid_cursor");
}

// A long item is shortened in its page and gets a reference through which the full text can be
// fetched in pieces. The test puts the pieces together and then tries queries and references that
// must fail.
TEST_F(HistoryReads, LargeItemsAreBoundedAndTheirTextServedInChunks) {
    ScriptedThread thread{"t1"};
    std::string text;
    // The music sign takes four bytes in UTF-8 and two units in UTF-16, so a chunk cut inside it
    // or an offset counted wrongly would spoil the joined text.
    for (int n = 0; n < 3000; ++n)
        text += "line " + std::to_string(n) + " 𝄞\n";
    ASSERT_GT(text.size(), 20000u);
    // Small enough to be sent whole in a normal page, yet shortened when details are deferred.
    const Map command = item("c1", "commandExecution",
                             {{"command", json::array{"ls", "-la"}},
                              {"aggregatedOutput", std::string(2800, 'o')},
                              {"status", "completed"}});
    thread.turns.push_back({turn("turn-0"),
                            {item("a1", "agentMessage", {{"text", text}}), command,
                             item("u1", "userMessage", {{"text", "short"}})}});
    serve(thread);

    const Map page = fetchPage("t1", nullptr);
    const auto& items = page.at("codexThread").at("turns").at(0).at("items").as_array();
    const Map& bounded = items.at(0).as_object();
    EXPECT_EQ(bounded.at("contentFormat"), "text");
    // The bound applies to the item's whole JSON form, not to its text alone.
    EXPECT_LE(platform::dumpJson(bounded).size(), 8192u);
    EXPECT_EQ(items.at(1), json::value(command)) << "a small command is sent whole";
    EXPECT_EQ(items.at(2).at("id"), "u1");
    const Map deferred = fetchPage("t1", nullptr, true);
    const auto& collapsed = deferred.at("codexThread").at("turns").at(0).at("items").at(1);
    EXPECT_TRUE(collapsed.as_object().contains("contentRef"));
    // The shortened item carries the command as one line, its parts joined by spaces, though the
    // script holds an array.
    EXPECT_EQ(collapsed.at("command"), "ls -la");

    // The full text, chunk by chunk.
    const std::string ref(bounded.at("contentRef").as_string());
    const std::size_t total = bounded.at("contentLength").to_number<std::size_t>();
    std::string assembled;
    json::value offset = 0;
    int chunks = 0;
    // The offset is handed back just as the service gave it, and null marks the last chunk.
    while (!offset.is_null()) {
        const Map chunk = content("codex-local:t1", ref, offset);
        EXPECT_EQ(chunk.at("contentVersion"), 1);
        // The total must stay equal to the length announced in the page, so that a client can rely
        // on it from the first chunk on.
        EXPECT_EQ(chunk.at("totalLength").to_number<std::size_t>(), total);
        assembled += chunk.at("text").as_string();
        offset = chunk.at("nextOffset");
        ++chunks;
    }
    EXPECT_EQ(assembled, text);
    // Makes sure the loop really joined several chunks and the text did not come in one piece.
    EXPECT_GE(chunks, 3);

    // Bad queries and references.
    EXPECT_EQ(contentFailure({{"agentId", "codex-local:t1"}, {"contentRef", "%%%"}, {"offset", 0}}),
              "invalid_cursor");
    // A reference belongs to the agent id it was made for; with another id it counts as changed
    // history, not as a malformed cursor.
    EXPECT_EQ(contentFailure({{"agentId", "codex-local:t2"}, {"contentRef", ref}, {"offset", 0}}),
              "history_changed");
    // A missing agent id is a fault of the request itself and gets a different code from a bad
    // reference or offset.
    EXPECT_EQ(contentFailure({{"contentRef", ref}, {"offset", 0}}), "invalid_request");
    EXPECT_EQ(contentFailure({{"agentId", "codex-local:t1"}, {"contentRef", ref}, {"offset", 1.5}}),
              "invalid_cursor");
    EXPECT_EQ(
        failure("fetch_recent_provider_sessions_request",
                Map{{"providers", json::array{"pelvaro-history-content"}}, {"query", "not json"}}),
        "invalid_cursor");
    // The item's text changed since the reference was made.
    scripted("t1").turns[0].items[0]["text"] = text + "more";
    serve(scripted("t1"));
    EXPECT_EQ(contentFailure({{"agentId", "codex-local:t1"}, {"contentRef", ref}, {"offset", 0}}),
              "history_changed");
}

// Shortening works on an item's text, so it can't help when the id is what makes the item too
// large.
TEST_F(HistoryReads, AnItemThatCannotBeBoundedFailsThePage) {
    ScriptedThread thread{"t1"};
    // Its id alone is larger than a bounded item may be.
    thread.turns.push_back(
        {turn("turn-0"), {item(std::string(9000, 'i'), "agentMessage", {{"text", "x"}})}});
    serve(thread);
    // The whole page fails with its own code; the item is not silently dropped from it.
    EXPECT_EQ(
        failure("fetch_agent_request", {{"agentId", "codex-local:t1"}, {"historyPage", true}}),
        "history_source_too_large");
}

// readThreadForAgent accepts a stored agent's id as well as a "codex-local:" id, and both lead to
// the same thread.
TEST_F(HistoryReads, AgentIdsNameTheirThread) {
    serve(threadOf("t1", 2));
    addAgent("a1", "t1");
    EXPECT_EQ(recordIds(*await(m_service->readThreadForAgent("a1"))),
              (std::vector<std::string>{"m0", "m1"}));
    EXPECT_EQ(recordIds(*await(m_service->readThreadForAgent("codex-local:t1"))),
              (std::vector<std::string>{"m0", "m1"}));
    // An id that is neither stored nor prefixed has no thread to read.
    EXPECT_EQ(failureCode([&] { await(m_service->readThreadForAgent("nobody")); }),
              "agent_not_found");
    // A thread that Codex answers under another id is refused.
    m_codex->enqueue("thread/read", FakeAnswer::result(Map{{"thread", Map{{"id", "t2"}}}}));
    EXPECT_EQ(failureCode([&] { await(m_service->readThreadForAgent("a1")); }),
              "codex_history_unavailable");
}
