// The timeline of an agent: numbering, live items, windows, cursors and turn states.
#include "marquell/history_content.h"
#include "tests/tolvane/session/history_reader_fixture.h"
#include "tolvane/session/history_reader.h"

using namespace session_testing;
using testing_support::spinUntil;
using tolvane::session::projectTimelineItem;
using tolvane::session::timelineTimestamp;

namespace {

// Fixture for requests about the timeline of agent "a1". The tests register agents, serve a
// scripted thread and bring in live items either by writing to m_service->live() or by sending
// Codex notifications, then look at the reply. Numbers given by one read carry over to the next
// within a test, so the order of reads and changes is part of what is tested.
class Timeline : public HistoryFixture {
protected:
    // Overwrites any agentId in the message; a test about another agent, or about none, has to
    // call handle or failure itself.
    Map timeline(Map message) {
        message["agentId"] = "a1";
        return handle("fetch_agent_timeline_request", message);
    }
    // Gives the failure code, or "no failure" when the request succeeds.
    std::string timelineFailure(Map message) {
        message["agentId"] = "a1";
        return failure("fetch_agent_timeline_request", message);
    }
    // Keeps the order of the reply and does not sort, so comparing the result checks the order of
    // the entries as well as their numbers.
    static std::vector<std::int64_t> seqs(const Map& reply) {
        std::vector<std::int64_t> seqs;
        for (const auto& entry : reply.at("entries").as_array())
            seqs.push_back(entry.at("seq").as_int64());
        return seqs;
    }
    // The epoch is that of the running service, so only the number decides where the window goes.
    // The number is not checked here: tests pass 0, negatives and numbers past the end on purpose.
    Map cursor(std::int64_t seq) { return Map{{"epoch", m_service->epoch()}, {"seq", seq}}; }
};

} // namespace

TEST_F(Timeline, ItemsKeepTheNumberOfTheirFirstSight) {
    addAgent("a1", "t1");
    serve(threadOf("t1", 3));
    const Map first = timeline({});
    EXPECT_EQ(seqs(first), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(first.at("epoch"), json::value(m_service->epoch()));
    // The window describes the whole numbering, not just the page sent: three items give 1 to 3,
    // and nextSeq is maxSeq + 1.
    EXPECT_EQ(first.at("window"), (Map{{"minSeq", 1}, {"maxSeq", 3}, {"nextSeq", 4}}));
    EXPECT_EQ(first.at("entries").at(0).at("item"),
              (Map{{"type", "assistant_message"}, {"messageId", "m0"}, {"text", "message 0"}}));
    EXPECT_EQ(first.at("turnStates"), (Map{{"turn-0", Map{{"status", "completed"}}}}));

    // A fourth item arrives live, completed: it is numbered before any read holds it.
    auto& live = m_service->live();
    // The id follows the thread's m0 to m2, so this counts as a new item and not as a live copy of
    // one already numbered.
    const Map liveItem = item("m3", "agentMessage", {{"text", "live"}, {"status", "completed"}});
    // Live state is spread over three containers: liveItems goes by agent and then item id, the
    // other two by the joined key "agent:item". All three are filled to stand for an item that has
    // completed in a known turn.
    live.liveItems["a1"]["m3"] = liveItem;
    live.itemTurns["a1:m3"] = "turn-1";
    live.completedLiveKeys.insert("a1:m3");
    const Map second = timeline({});
    EXPECT_EQ(seqs(second), (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(second.at("entries").at(3).at("turnId"), "turn-1");
    EXPECT_EQ(second.at("entries").at(3).at("item").at("text"), "live");

    // Once the thread holds it, the live copy goes and the number stays.
    scripted("t1").turns.push_back({turn("turn-1"), {liveItem}});
    // The script changes only what the fake will answer once it is served again; without this call
    // the next read would not be sure to see the new turn.
    serve(scripted("t1"));
    const Map third = timeline({});
    EXPECT_EQ(seqs(third), (std::vector<std::int64_t>{1, 2, 3, 4}));
    // The read itself does the cleaning, so these checks have to follow it. The subscript adds an
    // empty map if the agent's entry is gone altogether, and the check holds in that case too.
    EXPECT_FALSE(live.liveItems["a1"].contains("m3"));
    EXPECT_FALSE(live.completedLiveKeys.contains("a1:m3"));
}

// Maps compare equal in any order, but phones read the text: the fields keep their places.
TEST_F(Timeline, RepliesAndEntriesKeepTheOrderOfTheirFields) {
    addAgent("a1", "t1");
    ScriptedThread thread = threadOf("t1", 2);
    // A failed turn without items is what fills emptyTurns; without it there would be no element 0
    // to look at below.
    thread.turns.push_back({turn("turn-x", "failed"), {}});
    serve(thread);
    auto keys = [](const json::value& object) {
        std::vector<std::string> keys;
        for (const auto& member : object.as_object())
            keys.emplace_back(member.key());
        return keys;
    };
    const Map reply = timeline({});
    // Comparing whole lists makes a missing, an added and a moved field fail alike.
    EXPECT_EQ(keys(reply),
              (std::vector<std::string>{"agentId", "agent", "direction", "projection", "epoch",
                                        "reset", "staleCursor", "gap", "window", "startCursor",
                                        "endCursor", "hasOlder", "hasNewer", "entries",
                                        "turnStates", "emptyTurns", "error"}));
    EXPECT_EQ(keys(reply.at("window")), (std::vector<std::string>{"minSeq", "maxSeq", "nextSeq"}));
    EXPECT_EQ(keys(reply.at("startCursor")), (std::vector<std::string>{"epoch", "seq"}));
    EXPECT_EQ(keys(reply.at("emptyTurns").at(0)),
              (std::vector<std::string>{"id", "status", "error"}));
    for (const auto& entry : reply.at("entries").as_array())
        EXPECT_EQ(keys(entry), (std::vector<std::string>{"seqStart", "seqEnd", "seq", "epoch",
                                                         "turnId", "timestamp", "item"}));
}

TEST_F(Timeline, ACompletedLiveItemOverridesAThreadCopyStillInProgress) {
    addAgent("a1", "t1");
    ScriptedThread thread = threadOf("t1", 1);
    // Goes into turn-0 behind m0, so the command is the second entry of the reply.
    thread.turns[0].items.push_back(
        item("c1", "commandExecution", {{"status", "inProgress"}, {"command", "make"}}));
    serve(thread);
    auto& live = m_service->live();
    // Same id and command as the thread's copy; only the status differs, and so shows which copy
    // was sent.
    live.liveItems["a1"]["c1"] =
        item("c1", "commandExecution", {{"status", "failed"}, {"command", "make"}});
    live.completedLiveKeys.insert("a1:c1");
    live.itemTurns["a1:c1"] = "turn-0";
    // The plan exists only as a live item. It is tied to its turn by itemTurns like the others,
    // and the check on turnId below relies on that.
    live.liveItems["a1"]["plan:turn-0"] =
        item("plan:turn-0", "plan",
             {{"plan", json::array{Map{{"step", "build"}, {"status", "completed"}},
                                   Map{{"step", "test"}, {"status", "pending"}}}}});
    live.itemTurns["a1:plan:turn-0"] = "turn-0";
    const Map reply = timeline({});
    const auto& entries = reply.at("entries").as_array();
    // m0, c1 and the plan: c1 counts once although both the thread and the live state hold it.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].at("item").at("status"), "failed");
    // Unlike a copy the thread has finished with, this one has to outlive the read: if it were
    // dropped while the thread still says inProgress, the next read would turn the failed command
    // back into a running one.
    EXPECT_TRUE(live.liveItems["a1"].contains("c1"));
    EXPECT_EQ(entries[2].at("turnId"), "turn-0");
    EXPECT_EQ(
        entries[2].at("item"),
        (Map{{"type", "todo"},
             {"items",
              json::array{Map{{"text", "build"}, {"status", "completed"}, {"completed", true}},
                          Map{{"text", "test"}, {"status", "pending"}, {"completed", false}}}}}));
}

TEST_F(Timeline, WindowsMoveByCursorWithinTheirLimits) {
    addAgent("a1", "t1");
    // More items than the largest page holds, so the upper limit shows in the number of entries.
    serve(threadOf("t1", 250));
    struct Case {
        json::value limit;
        std::size_t sent;
    };
    // A limit of 0 is raised to 1 and 500 is cut to 200. The text "5" is not read as a number and
    // falls back to the default of 100, while 7 is taken as it is.
    for (const Case& each : {Case{0, 1}, Case{500, 200}, Case{"5", 100}, Case{7, 7}}) {
        const Map reply = timeline({{"limit", each.limit}});
        EXPECT_EQ(reply.at("entries").as_array().size(), each.sent)
            << platform::dumpJson(each.limit);
        // Without a direction the window is the tail and ends at the newest entry; a limit of 7
        // sends 244 to 250.
        EXPECT_EQ(seqs(reply).back(), 250);
        EXPECT_TRUE(reply.at("hasOlder").as_bool());
        EXPECT_FALSE(reply.at("hasNewer").as_bool());
    }
    // The cursor's own entry is left out and the page is the one next to it: before 101 with a
    // limit of 50 gives 51 to 100, not 1 to 50.
    const Map before = timeline({{"direction", "before"}, {"cursor", cursor(101)}, {"limit", 50}});
    EXPECT_EQ(seqs(before).front(), 51);
    EXPECT_EQ(seqs(before).back(), 100);
    EXPECT_EQ(before.at("startCursor"), json::value(cursor(51)));
    EXPECT_EQ(before.at("endCursor"), json::value(cursor(100)));
    // Also exclusive: after 240 starts at 241. No limit is given, and the ten entries left fit in
    // the default page.
    const Map after = timeline({{"direction", "after"}, {"cursor", cursor(240)}});
    EXPECT_EQ(seqs(after),
              (std::vector<std::int64_t>{241, 242, 243, 244, 245, 246, 247, 248, 249, 250}));
    EXPECT_FALSE(after.at("hasNewer").as_bool());

    // An empty page has no first or last entry to make cursors from, so both are null. Both flags
    // are false as well, although 250 entries lie after the cursor.
    const Map nothing = timeline({{"direction", "before"}, {"cursor", cursor(1)}});
    EXPECT_TRUE(nothing.at("entries").as_array().empty());
    EXPECT_TRUE(nothing.at("startCursor").is_null());
    EXPECT_TRUE(nothing.at("endCursor").is_null());
    EXPECT_FALSE(nothing.at("hasOlder").as_bool());
    EXPECT_FALSE(nothing.at("hasNewer").as_bool());
}

// A cursor is a position in this run's numbering: any integer of this epoch moves the window,
// also one before the first entry, one past the last, or one another agent gave out.
TEST_F(Timeline, CursorsAreTakenByTheirEpochAndTheKindOfTheirNumber) {
    addAgent("a1", "t1");
    addAgent("a2", "t2");
    serve(threadOf("t1", 3));
    serve(threadOf("t2", 50));
    // Reading a2 first numbers its 50 items, which makes 40 a number a2 really gave out while a1
    // has only three. Numbering is per agent, so a1 still begins at 1.
    handle("fetch_agent_timeline_request", {{"agentId", "a2"}});
    const Map first = timeline({});
    const std::int64_t nextSeq = first.at("window").at("nextSeq").as_int64();
    // The table below uses this as a cursor just past the last entry; with another value its case
    // would test something else.
    ASSERT_EQ(nextSeq, 4);

    struct Accepted {
        const char* what;
        Map message;
        std::vector<std::int64_t> seqs;
    };
    // For a tail the number has no effect on the window: 0 and 99 both give all three entries. For
    // the other directions a number outside 1 to 3 gives everything on that side of it, or
    // nothing.
    const std::vector<Accepted> accepted = {
        {"after from 0", {{"direction", "after"}, {"cursor", cursor(0)}}, {1, 2, 3}},
        {"after a negative number", {{"direction", "after"}, {"cursor", cursor(-7)}}, {1, 2, 3}},
        {"after the last entry", {{"direction", "after"}, {"cursor", cursor(3)}}, {}},
        {"before the next number",
         {{"direction", "before"}, {"cursor", cursor(nextSeq)}},
         {1, 2, 3}},
        {"before another agent's number",
         {{"direction", "before"}, {"cursor", cursor(40)}},
         {1, 2, 3}},
        {"before the first entry", {{"direction", "before"}, {"cursor", cursor(1)}}, {}},
        {"tail at 0", {{"cursor", cursor(0)}}, {1, 2, 3}},
        {"tail past the end", {{"direction", "tail"}, {"cursor", cursor(99)}}, {1, 2, 3}},
        {"tail with a null cursor", {{"cursor", nullptr}}, {1, 2, 3}},
    };
    for (const Accepted& each : accepted) {
        // Each message is sent twice, first for its failure code and then for its entries. Reading
        // without new items leaves the numbering alone, so both requests see the same window.
        EXPECT_EQ(timelineFailure(each.message), "no failure") << each.what;
        EXPECT_EQ(seqs(timeline(each.message)), each.seqs) << each.what;
    }

    const std::string epoch = m_service->epoch();
    // The epoch is checked for a tail too, even though its number would not matter. A null cursor
    // counts as none, which a tail allows and the other two directions do not. Numbers are not
    // converted: the text "2" and the fraction 1.5 are both refused.
    const std::vector<std::pair<const char*, Map>> refused = {
        {"another epoch, even for tail", {{"cursor", Map{{"epoch", "old-epoch"}, {"seq", 1}}}}},
        {"no epoch", {{"direction", "after"}, {"cursor", Map{{"seq", 1}}}}},
        {"not a map", {{"direction", "before"}, {"cursor", 2}}},
        {"no seq", {{"direction", "before"}, {"cursor", Map{{"epoch", epoch}}}}},
        {"a seq that is text",
         {{"direction", "after"}, {"cursor", Map{{"epoch", epoch}, {"seq", "2"}}}}},
        {"a seq that is no integer",
         {{"direction", "after"}, {"cursor", Map{{"epoch", epoch}, {"seq", 1.5}}}}},
        {"before without a cursor", {{"direction", "before"}}},
        {"after without a cursor", {{"direction", "after"}}},
        {"after with a null cursor", {{"direction", "after"}, {"cursor", nullptr}}},
    };
    for (const auto& [what, message] : refused)
        EXPECT_EQ(timelineFailure(message), "invalid_cursor") << what;
    EXPECT_EQ(timelineFailure({{"direction", "sideways"}}), "invalid_direction");
    // The last three go through failure directly, since timelineFailure would put "a1" in place of
    // the id under test. An id of this form gets its own code although no such agent was added, so
    // it is told apart from an unknown agent.
    EXPECT_EQ(failure("fetch_agent_timeline_request", {{"agentId", "codex-local:t1"}}),
              "native_history_requires_thread_read");
    EXPECT_EQ(failure("fetch_agent_timeline_request", {{"agentId", "nobody"}}), "agent_not_found");
    EXPECT_EQ(failure("fetch_agent_timeline_request", {}), "invalid_request");
}

// Item ids say nothing of when an item came: a question whose id sorts last still comes first.
TEST_F(Timeline, NewLiveItemsAreNumberedInTheOrderTheyArrived) {
    addAgent("a1", "t1");
    serve(threadOf("t1", 3));
    // This read gives m0 to m2 the numbers 1 to 3 before anything live arrives, which leaves 4 and
    // 5 for the two new items.
    timeline({});
    auto itemNote = [](const Map& item) {
        return Map{{"threadId", "t1"}, {"turnId", "turn-1"}, {"item", item}};
    };
    // The ids sort against the order of arrival: numbering by id would give "aa-reply" 4 and the
    // question 5.
    const Map question = item("zz-question", "userMessage",
                              {{"content", json::array{Map{{"type", "text"}, {"text", "why?"}}}}});
    const Map reply = item("aa-reply", "agentMessage", {{"text", "because"}});
    // The same item with only part of its text. Its completion later replaces the text with
    // "because" and must not add a second entry.
    Map started = reply;
    started["text"] = "be";
    // A vector and not a map, because the order of sending is the very thing under test.
    for (const auto& [method, note] :
         std::vector<std::pair<std::string, Map>>{{"item/completed", itemNote(question)},
                                                  {"item/started", itemNote(started)},
                                                  {"item/completed", itemNote(reply)}})
        m_codex->notify(method, note);
    auto& live = m_service->live();
    // Notifications take effect some time after notify returns, so the test waits for the last
    // one. Waiting for the id alone would not do: item/started already brings it, with the text
    // "be". The lookup uses find so that polling does not add an entry for the agent.
    ASSERT_TRUE(spinUntil([&] {
        const auto items = live.liveItems.find("a1");
        return items != live.liveItems.end() && items->second.contains("aa-reply") &&
               items->second.at("aa-reply").at("text") == "because";
    }));

    // Expects every item to have a text, which holds for messages; the question's text is taken by
    // the projection from its content list.
    auto texts = [](const Map& reply) {
        std::vector<std::string> texts;
        for (const auto& entry : reply.at("entries").as_array())
            texts.emplace_back(entry.at("item").at("text").as_string());
        return texts;
    };
    const Map whileLive = timeline({});
    EXPECT_EQ(seqs(whileLive), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(texts(whileLive),
              (std::vector<std::string>{"message 0", "message 1", "message 2", "why?", "because"}));

    // The thread catches up in the same order; the numbers stay.
    scripted("t1").turns.push_back({turn("turn-1"), {question, reply}});
    serve(scripted("t1"));
    const Map caughtUp = timeline({});
    EXPECT_EQ(seqs(caughtUp), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    // Comparing with the earlier reply shows that moving from live copies to the thread's copies
    // changes neither text nor order.
    EXPECT_EQ(texts(caughtUp), texts(whileLive));
    EXPECT_TRUE(live.liveItems["a1"].empty());
}

// A busy agent's live bookkeeping lasts until the thread has caught up with each item, not for
// the life of the agent; an item heard of again afterwards is live, in its turn, once more.
TEST_F(Timeline, ItemsTheThreadCaughtUpWithLeaveNoLiveBookkeeping) {
    addAgent("a1", "t1");
    serve(threadOf("t1", 1));
    timeline({});
    auto& live = m_service->live();
    // Each round takes one item through its whole life: completed live, read while only live, then
    // held by the thread and read again. The steps cannot be swapped, since the second read is the
    // one that has to clean up.
    for (int n = 1; n <= 3; ++n) {
        const std::string turnId = "turn-" + std::to_string(n);
        const Map reply = item("reply-" + std::to_string(n), "agentMessage",
                               {{"text", "done"}, {"status", "completed"}});
        m_codex->notify("item/completed",
                        Map{{"threadId", "t1"}, {"turnId", turnId}, {"item", reply}});
        // The completed key is the sign that the notification has been handled; reading earlier
        // could miss the item.
        ASSERT_TRUE(spinUntil(
            [&] { return live.completedLiveKeys.contains("a1:reply-" + std::to_string(n)); }));
        // The thread does not hold this turn yet, so the turn id can only come from the live
        // bookkeeping.
        EXPECT_EQ(timeline({}).at("entries").as_array().back().at("turnId"), json::value(turnId));
        scripted("t1").turns.push_back({turn(turnId), {reply}});
        serve(scripted("t1"));
        // One message from the start plus one reply per round: after round 1 there are 2 entries,
        // after round 3 there are 4.
        EXPECT_EQ(seqs(timeline({})).size(), std::size_t(n) + 1);
        EXPECT_TRUE(live.liveItems["a1"].empty());
        // These two containers are shared by all agents, and a1 is the only one here, so nothing
        // at all may be left in them.
        EXPECT_TRUE(live.itemTurns.empty());
        EXPECT_TRUE(live.completedLiveKeys.empty());
    }

    // A late delta of a caught-up item makes it live again, under the turn it came in.
    m_codex->notify(
        "item/agentMessage/delta",
        Map{{"threadId", "t1"}, {"turnId", "turn-4"}, {"itemId", "reply-3"}, {"delta", "!"}});
    // The loop left itemTurns empty, so this key can only come from the delta.
    ASSERT_TRUE(spinUntil([&] { return live.itemTurns.contains("a1:reply-3"); }));
    const Map again = timeline({});
    // The item keeps number 4 from its first sight: m0 has 1 and the replies 2 to 4.
    EXPECT_EQ(seqs(again), (std::vector<std::int64_t>{1, 2, 3, 4}));
    // The live turn wins over turn-3, where the thread holds the item.
    EXPECT_EQ(again.at("entries").at(3).at("turnId"), "turn-4");
    // The finished text "done" is no longer in the live state, so the delta starts from nothing,
    // and the live copy is shown in place of the thread's.
    EXPECT_EQ(again.at("entries").at(3).at("item").at("text"), "!");
}

TEST_F(Timeline, AFailedTurnWithoutItemsShowsAsAnEmptyTurnOnTheTailOnly) {
    addAgent("a1", "t1");
    ScriptedThread thread = threadOf("t1", 2);
    // With no items there is no entry that could carry this turn's id, so its failure would
    // otherwise go unseen.
    thread.turns.push_back({turn("turn-x", "failed"), {}});
    serve(thread);
    const Map tail = timeline({});
    EXPECT_EQ(
        tail.at("emptyTurns"),
        (json::array{Map{{"id", "turn-x"}, {"status", "failed"}, {"error", "任务执行失败"}}}));
    EXPECT_EQ(tail.at("turnStates").at("turn-x"),
              (Map{{"status", "failed"}, {"error", "任务执行失败"}}));
    // No direction is given, so this is still a tail, but the cursor alone is enough to leave the
    // turn out. The field is missing rather than empty, and the turn also goes from turnStates.
    const Map withCursor = timeline({{"cursor", cursor(1)}});
    EXPECT_FALSE(withCursor.contains("emptyTurns"));
    EXPECT_FALSE(withCursor.at("turnStates").as_object().contains("turn-x"));
}

TEST_F(Timeline, LargeItemsAreBoundedAndTheirTextFoundByItsNumber) {
    addAgent("a1", "t1");
    ScriptedThread thread{"t1"};
    // Long enough to be bounded in the entry and to take three chunks of 12288: two full ones and
    // a rest of 5424.
    const std::string text(30000, 'w');
    thread.turns.push_back(
        {turn("turn-0"),
         {item("a1", "agentMessage", {{"text", "short"}}),
          item("a2", "agentMessage", {{"text", text}}),
          item("c1", "commandExecution", {{"command", "ls"}, {"status", "completed"}})}});
    serve(thread);
    // Deferring details gives even the short, finished command a reference, while the short
    // message is still sent whole.
    const Map reply = timeline({{"deferDetails", true}});
    const auto& entries = reply.at("entries").as_array();
    EXPECT_FALSE(entries[0].at("item").as_object().contains("contentRef"));
    const Map& bounded = entries[1].at("item").as_object();
    ASSERT_TRUE(bounded.contains("contentRef"));
    EXPECT_EQ(bounded.at("contentFormat"), "text");
    EXPECT_TRUE(entries[2].at("item").as_object().contains("contentRef")) << "deferred detail";

    // The offset asks for the second chunk, so nextOffset has to be 12288 + 12288 = 24576. All
    // letters are the same, so the text proves only the length of the chunk; the position is
    // proved by nextOffset.
    const Map query{{"agentId", "a1"}, {"contentRef", bounded.at("contentRef")}, {"offset", 12288}};
    // Content travels through the provider sessions request: the provider name selects it, and the
    // query is itself JSON written as text.
    const Map chunk = handle("fetch_recent_provider_sessions_request",
                             {{"providers", json::array{"pelvaro-history-content"}},
                              {"query", platform::dumpJson(query)}});
    EXPECT_EQ(chunk.at("text"), json::value(std::string(12288, 'w')));
    EXPECT_EQ(chunk.at("nextOffset"), 24576);
    // Another agent's reference does not open this agent's text.
    addAgent("a9", "t1");
    // a9 is on the same thread, so the long text exists for it too. Only the agent id in the query
    // differs, which shows that a reference is bound to the agent it was made for.
    Map foreign = query;
    foreign["agentId"] = "a9";
    EXPECT_EQ(failure("fetch_recent_provider_sessions_request",
                      {{"providers", json::array{"pelvaro-history-content"}},
                       {"query", platform::dumpJson(foreign)}}),
              "history_changed");
}

TEST(TimelineItems, ToolCallsProjectTheirStatusNameAndDetail) {
    const std::string cwd = "/work/project";
    auto project = [&](Map item) { return projectTimelineItem(item, &cwd); };
    struct StatusCase {
        Map fields;
        const char* status;
    };
    // An error makes even a completed call failed, and a missing status counts as completed. "
    // Declined " shows that spaces and capitals do not matter.
    for (const auto& each :
         std::vector<StatusCase>{{{{"status", "inProgress"}}, "running"},
                                 {{{"status", "completed"}, {"error", "boom"}}, "failed"},
                                 {{}, "completed"},
                                 {{{"status", " Declined "}}, "failed"},
                                 {{{"status", "interrupted"}}, "canceled"}}) {
        // A fresh item for each case, with the case's fields laid over it, so no status or error
        // is left from the case before.
        Map item{{"id", "c"}, {"type", "commandExecution"}, {"command", "ls"}};
        for (auto& [key, value] : each.fields)
            item[key] = value;
        EXPECT_EQ(project(item).at("status"), each.status) << platform::dumpJson(item);
    }

    // The two changes differ in path and in diff. The first lies under cwd, so its path is
    // shortened, and its bare hunk gets header lines made from that path. The second has its own
    // headers and is kept as it is. The diffs are joined by a line break, and filePath names the
    // first change.
    const Map edit = project(Map{
        {"id", "f"},
        {"type", "fileChange"},
        {"changes", json::array{Map{{"path", "/work/project/src/a.cpp"}, {"diff", "@@ -1 +1 @@"}},
                                Map{{"path", "/elsewhere/b.cpp"}, {"diff", "--- x\n+++ y"}}}}});
    EXPECT_EQ(edit.at("name"), "apply_patch");
    EXPECT_EQ(edit.at("detail").at("filePath"), "src/a.cpp");
    EXPECT_EQ(edit.at("detail").at("unifiedDiff"),
              "--- src/a.cpp\n+++ src/a.cpp\n@@ -1 +1 @@\n--- x\n+++ y");
    // A path outside cwd stays absolute, and a change without a diff is accepted.
    const Map outside = project(
        Map{{"id", "f"}, {"type", "fileChange"}, {"changes", json::array{Map{{"path", "/x/y"}}}}});
    EXPECT_EQ(outside.at("detail").at("filePath"), "/x/y");

    // The name is joined from server and tool with double underscores. The arguments are passed on
    // unchanged, even when they are a plain number and not an object.
    const Map mcp = project(Map{{"id", "m"},
                                {"type", "mcpToolCall"},
                                {"server", "docs"},
                                {"tool", "find"},
                                {"arguments", 7}});
    EXPECT_EQ(mcp.at("name"), "mcp__docs__find");
    EXPECT_EQ(mcp.at("detail").at("input"), 7);
    // A command given as a list is joined by spaces, and a part that is not text is skipped:
    // "git", 3, "log" becomes "git log".
    const Map shell = project(Map{{"id", "s"},
                                  {"type", "commandExecution"},
                                  {"command", json::array{"git", 3, "log"}},
                                  {"exitCode", 0},
                                  {"aggregatedOutput", "out"}});
    EXPECT_EQ(shell.at("detail").at("command"), "git log");
    EXPECT_EQ(shell.at("detail").at("output"), "out");
    EXPECT_EQ(shell.at("detail").at("exitCode"), 0);

    // An agent message with async delivery and questions is projected as a tool call. Each
    // question gives its title, a line break and its options joined by commas, with an empty line
    // between questions; "Why?" has no options and so ends in its line break.
    const Map question = project(
        Map{{"id", "q"},
            {"type", "agentMessage"},
            {"delivery", "async"},
            {"questions", json::array{Map{{"title", "Which?"}, {"options", json::array{"a", "b"}}},
                                      Map{{"title", "Why?"}}}}});
    EXPECT_EQ(question.at("name"), "request_user_input_async");
    EXPECT_EQ(question.at("detail").at("text"), "Which?\na, b\n\nWhy?\n");
}

TEST(TimelineItems, TimestampsInSecondsAndMillisecondsAgree) {
    // The unit of createdAt is told from the size of the number, so the same moment a thousand
    // times larger gives the same text.
    EXPECT_EQ(timelineTimestamp(Map{{"createdAt", 1700000000}}),
              timelineTimestamp(Map{{"createdAt", 1700000000000}}));
    EXPECT_EQ(timelineTimestamp(Map{{"startedAtMs", 1700000000123}}), "2023-11-14T22:13:20.123Z");
    // Milliseconds fields are never taken as seconds.
    EXPECT_EQ(timelineTimestamp(Map{{"completedAtMs", 1000}}), "1970-01-01T00:00:01.000Z");
    // A date that cannot be read gives null, not an exception or a made-up time.
    EXPECT_TRUE(timelineTimestamp(Map{{"createdAt", "not a date"}}).is_null());
}

// Codex keeps a thread only from its first turn on, so after a restart it refuses to read one
// that never had a turn: such an agent has an empty timeline. A thread that had turns, or a
// fork's, had history: its refusal is a failure.
TEST_F(Timeline, AnUnusedThreadCodexForgotHasAnEmptyTimeline) {
    // The three agents differ only in what their records say of a past: nothing for "fresh", a
    // user message for "used", an origin for "forked". Their threads are refused alike, so the
    // record alone decides between an empty timeline and a failure.
    addAgent("fresh", "t-forgotten");
    addAgent("used", "t-lost", {{"lastUserMessageAt", "2026-12-01T00:00:00.000Z"}});
    addAgent("forked", "t-fork", {{"forkedFromAgentId", "used"}});
    serve(threadOf("t1", 1)); // every other thread is refused

    const Map reply = handle("fetch_agent_timeline_request", {{"agentId", "fresh"}});
    EXPECT_TRUE(reply.at("entries").as_array().empty());
    // An empty numbering has 0 at both ends and 1 as the next number, the one a first item would
    // get.
    EXPECT_EQ(reply.at("window"), (Map{{"minSeq", 0}, {"maxSeq", 0}, {"nextSeq", 1}}));
    EXPECT_TRUE(reply.at("startCursor").is_null());
    EXPECT_TRUE(reply.at("turnStates").as_object().empty());
    // Missing although this is a tail without a cursor: the field is sent only when there is such
    // a turn.
    EXPECT_FALSE(reply.contains("emptyTurns"));
    EXPECT_EQ(reply.at("agent").at("id"), "fresh");
    // Nor is there any text behind a reference to it.
    const std::string ref = marquell::historyReferenceMaker("fresh", "m0")("message 0");
    // The reference is built by the same maker the service's references can be checked against,
    // for the right agent, so the refusal comes from the empty history and not from a malformed
    // reference.
    const Map query{{"agentId", "fresh"}, {"contentRef", ref}, {"offset", 0}};
    EXPECT_EQ(failure("fetch_recent_provider_sessions_request",
                      {{"providers", json::array{"pelvaro-history-content"}},
                       {"query", platform::dumpJson(query)}}),
              "history_changed");

    EXPECT_EQ(failure("fetch_agent_timeline_request", {{"agentId", "used"}}),
              "codex_request_rejected");
    EXPECT_EQ(failure("fetch_agent_timeline_request", {{"agentId", "forked"}}),
              "codex_request_rejected");
    // A Codex that could not answer says nothing of the thread.
    m_codex->answer("thread/read", FakeAnswer::timeout());
    // The same agent had an empty timeline a moment ago. Only a refusal may be read as "no turns
    // yet"; treating a timeout the same way would show an empty history whenever Codex is slow.
    EXPECT_EQ(failure("fetch_agent_timeline_request", {{"agentId", "fresh"}}), "codex_rpc_timeout");
}
