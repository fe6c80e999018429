/*
 * Checks how a Codex thread becomes history, on JSON built in memory and without a Codex process.
 * One half cuts a complete thread into pages of up to 100 records, newest page first, each
 * continued by the cursor of the page before. The other half assembles a thread from listing
 * replies, which a ThreadListing takes in a fixed order: the thread, its turns pages, its items
 * pages, then the result. Expected failures are compared by error code through failureCode, since
 * the code tells a bad cursor, a bad shape and an exceeded limit apart.
 */
#include "marquell/history_content.h"

#include "marquell/velmora_error.h"
#include "testing/test_main/failure_code.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace marquell;
using platform::dumpJson;
using testing_support::failureCode;

namespace {

json::object parse(std::string_view text) {
    return platform::parseJsonObject(text);
}

// The bound for tests that are about paging alone: items come out as they went in.
json::object identity(json::object item) {
    return item;
}

// A thread whose turn `t<i>` holds `sizes[i]` items `t<i>-<j>`; a size of 0 is a turn without
// items.
json::object threadOf(const std::vector<int>& sizes) {
    json::object thread;
    thread["id"] = "thread-1";
    thread["cwd"] = "C:\\work";
    json::array turns;
    for (std::size_t t = 0; t < sizes.size(); ++t) {
        json::object turn;
        turn["id"] = "t" + std::to_string(t);
        turn["status"] = "completed";
        json::array items;
        for (int i = 0; i < sizes[t]; ++i) {
            json::object item;
            item["id"] = "t" + std::to_string(t) + "-" + std::to_string(i);
            item["type"] = "agentMessage";
            items.push_back(std::move(item));
        }
        turn["items"] = std::move(items);
        turns.push_back(std::move(turn));
    }
    thread["turns"] = std::move(turns);
    // Set after `turns`, so that the thread has fields on both sides of them and a page's field
    // order can be checked.
    thread["name"] = "a thread";
    return thread;
}

// The records of a page, as "turn/item" or "turn/-" for a turn without items.
std::vector<std::string> recordsOf(const json::object& thread) {
    // Flattens a thread into its records, oldest first. For sizes {1, 0, 2} the result is t0/t0-0,
    // t1/-, t2/t2-0, t2/t2-1: four records, because a turn without items counts as one.
    std::vector<std::string> records;
    for (const json::value& turnValue : thread.at("turns").get_array()) {
        const json::object& turn = turnValue.get_object();
        const std::string turnId(turn.at("id").get_string());
        const json::array& items = turn.at("items").get_array();
        if (items.empty())
            records.push_back(turnId + "/-");
        for (const json::value& item : items)
            records.push_back(turnId + "/" + std::string(item.at("id").get_string()));
    }
    return records;
}

std::vector<std::string> allRecords(const std::vector<int>& sizes) {
    return recordsOf(threadOf(sizes));
}

// Takes the half-open range from `from` up to but not including `to`. The bounds are not checked,
// so `to` must not exceed the size of `all`.
std::vector<std::string> slice(const std::vector<std::string>& all, std::size_t from,
                               std::size_t to) {
    return {all.begin() + static_cast<std::ptrdiff_t>(from),
            all.begin() + static_cast<std::ptrdiff_t>(to)};
}

// Without an item id the cursor names a turn that has no items.
HistoryCursor cursorOf(std::string turnId, std::optional<std::string> itemId) {
    HistoryCursor cursor;
    cursor.turnId = std::move(turnId);
    cursor.itemId = std::move(itemId);
    return cursor;
}

} // namespace

TEST(HistoryPage, PagesBackwardsThrough250Records) {
    // 25 turns of 10 items: record n is item n % 10 of turn n / 10.
    const std::vector<int> sizes(25, 10);
    const json::object thread = threadOf(sizes);
    const std::vector<std::string> all = allRecords(sizes);
    ASSERT_EQ(all.size(), 250u);

    // Without a cursor the page holds the newest 100 records, still in the thread's order: 150 to
    // 249 of 250.
    const HistoryPage first = nativeHistoryPage(thread, identity, std::nullopt);
    EXPECT_EQ(recordsOf(first.thread), slice(all, 150, 250));
    // The next cursor names the oldest record on the page. Record 150 is item 150 % 10 = 0 of turn
    // 150 / 10 = 15.
    EXPECT_EQ(first.nextCursor, cursorOf("t15", "t15-0"));

    // The cursor's own record is not repeated: the page ends with record 149, just before it.
    const HistoryPage second = nativeHistoryPage(thread, identity, first.nextCursor);
    EXPECT_EQ(recordsOf(second.thread), slice(all, 50, 150));
    EXPECT_EQ(second.nextCursor, cursorOf("t5", "t5-0"));

    const HistoryPage third = nativeHistoryPage(thread, identity, second.nextCursor);
    EXPECT_EQ(recordsOf(third.thread), slice(all, 0, 50));
    // The remaining 50 records reach the thread's start, so no cursor follows, and its JSON form
    // is null.
    EXPECT_EQ(third.nextCursor, std::nullopt);
    EXPECT_TRUE(third.nextCursorJson().is_null());

    // The thread's own fields stay, in their places, around the page's turns.
    std::vector<std::string> keys;
    for (const auto& member : first.thread)
        keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "cwd", "turns", "name"}));
}

TEST(HistoryPage, TurnSplitAcrossPagesAppearsInBoth) {
    // 100 + 50 records: the page boundary falls inside turn t0.
    const json::object thread = threadOf({100, 50});
    const HistoryPage first = nativeHistoryPage(thread, identity, std::nullopt);
    const json::array& turns = first.thread.at("turns").get_array();
    ASSERT_EQ(turns.size(), 2u);
    // The newest 100 of the 150 records are all 50 of t1 and the last 50 of t0. So t0 shows items
    // 50 to 99 here and items 0 to 49 on the second page.
    EXPECT_EQ(turns[0].at("items").get_array().size(), 50u);
    EXPECT_EQ(first.nextCursor, cursorOf("t0", "t0-50"));
    const HistoryPage second = nativeHistoryPage(thread, identity, first.nextCursor);
    EXPECT_EQ(recordsOf(second.thread), slice(allRecords({100, 50}), 0, 50));
    EXPECT_EQ(second.nextCursor, std::nullopt);
}

TEST(HistoryPage, TurnWithoutItemsIsARecordWithANullItemCursor) {
    // Records: t0-0, t1 (no items), then 99 items of t2.
    const json::object thread = threadOf({1, 0, 99});
    // There are 1 + 1 + 99 = 101 records. The page takes the 99 items of t2 and the record of t1,
    // which leaves t0-0 for the second page.
    const HistoryPage first = nativeHistoryPage(thread, identity, std::nullopt);
    EXPECT_EQ(first.nextCursor, cursorOf("t1", std::nullopt));
    EXPECT_EQ(first.nextCursorJson(), parse(R"({"turnId":"t1","itemId":null})"));
    const json::object& emptyTurn = first.thread.at("turns").get_array()[0].get_object();
    EXPECT_EQ(emptyTurn.at("id"), "t1");
    EXPECT_TRUE(emptyTurn.at("items").get_array().empty());

    const HistoryPage second = nativeHistoryPage(thread, identity, first.nextCursor);
    EXPECT_EQ(recordsOf(second.thread), (std::vector<std::string>{"t0/t0-0"}));
    EXPECT_EQ(second.nextCursor, std::nullopt);
}

// Comparing dumped text fixes the order of the fields as well as their values. `input` is dropped,
// the raw error gives way to a fixed message, and t2, which came without a status, is given none.
TEST(HistoryPage, TurnsAreReducedAndFailedTurnsCarryAnError) {
    const json::object thread = parse(R"({"id":"x","turns":[
        {"id":"t1","status":"failed","startedAt":1700000000,"input":[1,2],"error":{"raw":"x"},
         "items":[{"id":"i1","type":"agentMessage","text":"hi"}]},
        {"id":"t2","items":[]}]})");
    const HistoryPage page = nativeHistoryPage(thread, identity, std::nullopt);
    EXPECT_EQ(dumpJson(page.thread.at("turns")),
              R"([{"startedAt":1700000000,"id":"t1","status":"failed",)"
              R"("error":{"message":"任务执行失败"},)"
              R"("items":[{"id":"i1","type":"agentMessage","text":"hi"}]},)"
              R"({"id":"t2","items":[]}])");
}

// The bound is called once for each item on the page, oldest first, and what it returns is what
// the page holds.
TEST(HistoryPage, BoundSeesCopiesOfThePageItemsInOrder) {
    const json::object thread = threadOf({2, 2});
    std::vector<std::string> seen;
    const HistoryPage page = nativeHistoryPage(
        thread,
        [&](json::object item) {
            seen.emplace_back(item.at("id").get_string());
            // Changes the callback's own copy; the comparison with a freshly built thread below
            // would fail if the source were touched.
            item["bounded"] = true;
            return item;
        },
        std::nullopt);
    EXPECT_EQ(seen, (std::vector<std::string>{"t0-0", "t0-1", "t1-0", "t1-1"}));
    EXPECT_EQ(page.thread.at("turns").get_array()[1].at("items").get_array()[0].at("bounded"),
              true);
    // The thread handed in is shared by concurrent readers and stays as it was.
    EXPECT_EQ(thread, threadOf({2, 2}));

    // A failure of the bound fails the page.
    EXPECT_EQ(failureCode([&] {
                  nativeHistoryPage(
                      thread,
                      [](json::object) -> json::object {
                          throw RelayException("history_source_too_large");
                      },
                      std::nullopt);
              }),
              "history_source_too_large");
}

TEST(HistoryPage, CursorsThatNameNoRecord) {
    // Turn t0 has one item, t1 none, and t2 the items t2-0 to t2-149, so t2-150 below is the first
    // id past the end. A cursor has to match a record in both its parts: an item that exists in
    // another turn does not count.
    const json::object thread = threadOf({1, 0, 150});
    struct Case {
        const char* name;
        HistoryCursor cursor;
    };
    const Case cases[] = {
        // A cursor of another agent's thread names records this thread does not have.
        {"other thread", cursorOf("other-turn", "other-item")},
        {"item of another turn", cursorOf("t0", "t2-5")},
        {"item-less cursor on a turn with items", cursorOf("t2", std::nullopt)},
        {"item cursor on a turn without items", cursorOf("t1", "t1-0")},
        {"stale: the item is gone", cursorOf("t2", "t2-150")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureCode([&] { nativeHistoryPage(thread, identity, c.cursor); }),
                  "invalid_cursor");
    }
}

TEST(HistoryPage, CursorsFollowTheThreadAsItChanges) {
    // A cursor only names a position: after new records arrive the same cursor gives the same
    // older page; after older records go, a shorter one.
    const HistoryCursor cursor = cursorOf("t1", "t1-20");
    // Record t1-20 has 30 + 20 = 50 records before it. The turn t2 of the grown thread is newer
    // than the cursor and changes nothing.
    const HistoryPage before = nativeHistoryPage(threadOf({30, 40}), identity, cursor);
    const HistoryPage grown = nativeHistoryPage(threadOf({30, 40, 5}), identity, cursor);
    EXPECT_EQ(recordsOf(before.thread), recordsOf(grown.thread));
    EXPECT_EQ(recordsOf(before.thread).size(), 50u);

    json::object shrunk = threadOf({30, 40});
    // Dropping t0 takes its 30 records away, so 20 remain before t1-20, and the page reaches the
    // start of the thread.
    shrunk["turns"].as_array().erase(shrunk["turns"].as_array().begin());
    const HistoryPage page = nativeHistoryPage(shrunk, identity, cursor);
    EXPECT_EQ(recordsOf(page.thread).size(), 20u);
    EXPECT_EQ(page.nextCursor, std::nullopt);
}

TEST(HistoryPage, MalformedThreads) {
    // Ordered from the outside in: `turns` missing or not a list, a turn that is not an object,
    // has no string id or has no items, and then an item without a string id or one that is not an
    // object.
    const char* threads[] = {
        R"({"id":"x"})",
        R"({"turns":{}})",
        R"({"turns":["t"]})",
        R"({"turns":[{"id":1,"items":[]}]})",
        R"({"turns":[{"id":"t"}]})",
        R"({"turns":[{"id":"t","items":[{"type":"x"}]}]})",
        R"({"turns":[{"id":"t","items":[{"id":5}]}]})",
        R"({"turns":[{"id":"t","items":["i"]}]})",
    };
    for (const char* text : threads) {
        SCOPED_TRACE(text);
        EXPECT_EQ(failureCode([&] { nativeHistoryPage(parse(text), identity, std::nullopt); }),
                  "codex_history_unavailable");
        // The thread's shape is checked before the cursor is looked up.
        EXPECT_EQ(
            failureCode([&] { nativeHistoryPage(parse(text), identity, cursorOf("a", "b")); }),
            "codex_history_unavailable");
    }
}

TEST(HistoryCursorParse, RequestValues) {
    struct Case {
        const char* json; // nullptr: absent
        std::optional<HistoryCursor> expected;
        bool fails;
    };
    // No value and a JSON null both mean "no cursor", and a missing `itemId` means the same as a
    // null one. `turnId` has no such default: it must be there and be a string.
    const Case cases[] = {
        {nullptr, std::nullopt, false},
        {"null", std::nullopt, false},
        {R"({"turnId":"t","itemId":"i"})", cursorOf("t", "i"), false},
        {R"({"turnId":"t","itemId":null})", cursorOf("t", std::nullopt), false},
        {R"({"turnId":"t"})", cursorOf("t", std::nullopt), false},
        {"5", std::nullopt, true},
        {R"("t")", std::nullopt, true},
        {"[]", std::nullopt, true},
        {"{}", std::nullopt, true},
        {R"({"turnId":1,"itemId":"i"})", std::nullopt, true},
        {R"({"turnId":"t","itemId":3})", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json ? c.json : "(absent)");
        std::optional<json::value> value;
        if (c.json)
            value = platform::parseJson(c.json);
        // A null pointer stands for an absent value. Otherwise it points into `value`, which lives
        // until the end of this pass.
        const json::value* pointer = value ? &*value : nullptr;
        if (c.fails) {
            EXPECT_EQ(failureCode([&] { parseHistoryCursor(pointer); }), "invalid_cursor");
            continue;
        }
        EXPECT_EQ(parseHistoryCursor(pointer), c.expected);
        // A cursor written out and parsed again must stay the same, since a client hands back what
        // it was given.
        if (c.expected) {
            const json::value again = c.expected->toJson();
            EXPECT_EQ(parseHistoryCursor(&again), c.expected);
        }
    }
}

TEST(CheckedReadThread, Shapes) {
    // The thread is taken out of its wrapper with unknown fields such as `a` kept. An item has to
    // be an object but needs no id here, unlike in nativeHistoryPage.
    EXPECT_EQ(
        checkedReadThread(parse(R"({"thread":{"id":"x","turns":[{"items":[{}]}],"a":1}})"), "x"),
        parse(R"({"id":"x","turns":[{"items":[{}]}],"a":1})"));
    // The first reply is well formed but belongs to another thread, so it fails on the id alone.
    // The others break the shape at one level each.
    const char* bad[] = {
        R"({"thread":{"id":"y","turns":[]}})",
        R"({"thread":{"id":"x"}})",
        R"({"thread":{"id":"x","turns":[5]}})",
        R"({"thread":{"id":"x","turns":[{"items":{}}]}})",
        R"({"thread":{"id":"x","turns":[{"items":[null]}]}})",
        R"({"thread":[]})",
        R"({})",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_EQ(failureCode([&] { checkedReadThread(parse(text), "x"); }),
                  "codex_history_unavailable");
    }
    // A reply that is no object at all fails with the same code instead of an error from the JSON
    // library.
    EXPECT_EQ(failureCode([] { checkedReadThread(json::value(5), "x"); }),
              "codex_history_unavailable");
}

namespace {

// `items` is present but empty, because a listed turn that already holds items is refused.
json::object turnEntry(std::string id, std::string status = "completed") {
    json::object turn;
    turn["id"] = std::move(id);
    turn["status"] = std::move(status);
    turn["items"] = json::array();
    return turn;
}

// `nextCursor` is written in both cases; the last page has it as null.
json::value pageOf(json::array data, std::optional<std::string> cursor) {
    json::object page;
    page["data"] = std::move(data);
    if (cursor)
        page["nextCursor"] = *cursor;
    else
        page["nextCursor"] = nullptr;
    return page;
}

// Holds a single entry, as an items page may have no more than one.
json::value itemsPage(std::string turnId, json::object item, std::optional<std::string> cursor,
                      json::value startedAtMs = nullptr) {
    json::object entry;
    entry["turnId"] = std::move(turnId);
    entry["item"] = std::move(item);
    // Null means that the entry has no time, so the field is left out altogether.
    if (!startedAtMs.is_null())
        entry["startedAtMs"] = startedAtMs;
    json::array data;
    data.push_back(std::move(entry));
    return pageOf(std::move(data), std::move(cursor));
}

json::object itemOf(std::string id, std::string text) {
    json::object item;
    item["id"] = std::move(id);
    item["type"] = "agentMessage";
    item["text"] = std::move(text);
    return item;
}

// `turns` is empty, as in the answer to a read without turns. `preview` comes after it, which lets
// a test see that the assembled turns keep their place among the fields.
json::value readResult(std::string id = "th") {
    json::object thread;
    thread["id"] = std::move(id);
    thread["turns"] = json::array();
    thread["preview"] = "hello";
    json::object result;
    result["thread"] = std::move(thread);
    return result;
}

} // namespace

TEST(ThreadListing, AssemblesTheThreadFromItsPages) {
    ThreadListing listing("th");
    EXPECT_EQ(dumpJson(listing.threadReadParams()), R"({"threadId":"th","includeTurns":false})");
    EXPECT_EQ(dumpJson(listing.fullReadParams()), R"({"threadId":"th","includeTurns":true})");
    listing.addThread(readResult());

    EXPECT_TRUE(listing.onFirstTurnsPage());
    EXPECT_EQ(dumpJson(listing.turnsParams()),
              R"({"threadId":"th","limit":100,"itemsView":"notLoaded","sortDirection":"asc"})");
    json::array first;
    first.push_back(turnEntry("t1"));
    first.push_back(turnEntry("t2", "inProgress"));
    // True means that another page is to be asked for, and turnsParams() then carries the cursor
    // just given.
    EXPECT_TRUE(listing.addTurnsPage(pageOf(first, "c1")));
    EXPECT_FALSE(listing.onFirstTurnsPage());
    EXPECT_EQ(listing.turnsParams().at("cursor"), "c1");
    json::array second;
    // t1 comes a second time. The later entry replaces the earlier one in its old place, so the
    // result starts with t1 as failed and t3 is appended after t2.
    json::object replaced = turnEntry("t1", "failed");
    second.push_back(replaced);
    second.push_back(turnEntry("t3", "interrupted"));
    EXPECT_FALSE(listing.addTurnsPage(pageOf(second, std::nullopt)));

    // The same call order starts again for the items, with a limit of 1 and no cursor left over
    // from the turns.
    EXPECT_EQ(dumpJson(listing.itemsParams()),
              R"({"threadId":"th","limit":1,"sortDirection":"asc"})");
    EXPECT_TRUE(listing.addItemsPage(itemsPage("t2", itemOf("a", "one"), "k1", 1700000000123)));
    EXPECT_EQ(listing.itemsParams().at("cursor"), "k1");
    EXPECT_TRUE(listing.addItemsPage(itemsPage("t2", itemOf("b", "two"), "k2", "not a number")));
    // Item `a` is replaced in the same way: it stays ahead of `b` but has the new text. The first
    // `a` had a start time and this one has none, so the result shows none.
    EXPECT_TRUE(listing.addItemsPage(itemsPage("t2", itemOf("a", "one again"), "k3")));
    // An empty page is a valid end of the items.
    EXPECT_FALSE(listing.addItemsPage(pageOf(json::array(), std::nullopt)));

    // result() is called on an rvalue, so the listing is used up by it. Every turn is marked as
    // fully loaded, those without items included.
    EXPECT_EQ(
        dumpJson(std::move(listing).result()),
        R"({"thread":{"id":"th","turns":[)"
        R"({"id":"t1","status":"failed","items":[],"itemsView":"full"},)"
        R"({"id":"t2","status":"inProgress","items":[)"
        R"({"id":"a","type":"agentMessage","text":"one again"},)"
        R"({"id":"b","type":"agentMessage","text":"two"}],"itemsView":"full"},)"
        R"({"id":"t3","status":"interrupted","items":[],"itemsView":"full"}],"preview":"hello"}})");
}

TEST(ThreadListing, EntryTimesAreCopiedWhenNumbers) {
    ThreadListing listing("th");
    listing.addThread(readResult());
    json::array turns;
    turns.push_back(turnEntry("t1"));
    listing.addTurnsPage(pageOf(turns, std::nullopt));
    // The time belongs to the entry around the item and is copied into the item. The text value on
    // the next line is ignored and does not fail the page.
    listing.addItemsPage(itemsPage("t1", itemOf("a", "x"), "k1", 1700000000123));
    listing.addItemsPage(itemsPage("t1", itemOf("b", "x"), std::nullopt, "soon"));
    const json::object result = std::move(listing).result();
    const json::array& items =
        result.at("thread").at("turns").get_array()[0].at("items").get_array();
    EXPECT_EQ(items[0].at("startedAtMs"), 1700000000123);
    EXPECT_FALSE(items[1].get_object().contains("startedAtMs"));
}

TEST(ThreadListing, ShapeFailures) {
    struct Case {
        const char* name;
        std::function<void(ThreadListing&)> step;
    };
    // Finishes the turns with t1 alone, so that a case about items fails on its item and not for
    // want of a turn.
    const auto withTurn = [](ThreadListing& listing) {
        json::array turns;
        turns.push_back(turnEntry("t1"));
        listing.addTurnsPage(pageOf(turns, std::nullopt));
    };
    const Case cases[] = {
        {"thread of another id", [](ThreadListing& l) { l.addThread(readResult("other")); }},
        {"no thread", [](ThreadListing& l) { l.addThread(parse("{}")); }},
        {"101 turns on a page",
         [](ThreadListing& l) {
             // One turn more than the 100 that turnsParams() asks for.
             json::array turns;
             for (int i = 0; i < 101; ++i)
                 turns.push_back(turnEntry("t" + std::to_string(i)));
             l.addTurnsPage(pageOf(turns, std::nullopt));
         }},
        {"data not a list", [](ThreadListing& l) { l.addTurnsPage(parse(R"({"data":{}})")); }},
        {"page not a map", [](ThreadListing& l) { l.addTurnsPage(json::value(3)); }},
        {"turn that holds items",
         [](ThreadListing& l) {
             json::object turn = turnEntry("t1");
             // The turns are asked for without their items, so even one empty object in the list
             // is refused.
             turn["items"].as_array().push_back(json::object());
             json::array turns;
             turns.push_back(turn);
             l.addTurnsPage(pageOf(turns, std::nullopt));
         }},
        {"unknown turn status",
         [](ThreadListing& l) {
             json::array turns;
             turns.push_back(turnEntry("t1", "queued"));
             l.addTurnsPage(pageOf(turns, std::nullopt));
         }},
        {"empty turn id",
         [](ThreadListing& l) {
             json::array turns;
             turns.push_back(turnEntry(""));
             l.addTurnsPage(pageOf(turns, std::nullopt));
         }},
        {"two items on a page",
         [&](ThreadListing& l) {
             withTurn(l);
             // The same valid entry twice: what fails is the count, as the limit asked for is 1.
             json::object entry;
             entry["turnId"] = "t1";
             entry["item"] = itemOf("a", "x");
             json::array data;
             data.push_back(entry);
             data.push_back(entry);
             l.addItemsPage(pageOf(data, std::nullopt));
         }},
        {"item of a turn not listed",
         [&](ThreadListing& l) {
             withTurn(l);
             l.addItemsPage(itemsPage("t9", itemOf("a", "x"), std::nullopt));
         }},
        {"item without type",
         [&](ThreadListing& l) {
             withTurn(l);
             json::object item = itemOf("a", "x");
             // An empty type is treated like a missing one.
             item["type"] = "";
             l.addItemsPage(itemsPage("t1", item, std::nullopt));
         }},
        {"item with empty id",
         [&](ThreadListing& l) {
             withTurn(l);
             l.addItemsPage(itemsPage("t1", itemOf("", "x"), std::nullopt));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's name decides whether the listing gets a thread first. A new case whose name
        // ends in "thread" or "another id" will start without one.
        ThreadListing listing("th");
        // The cases of the thread read itself start from nothing.
        if (!std::string_view(c.name).ends_with("thread") &&
            !std::string_view(c.name).ends_with("another id"))
            listing.addThread(readResult());
        EXPECT_EQ(failureCode([&] { c.step(listing); }), "codex_history_unavailable");
    }
}

TEST(ThreadListing, CodexCursors) {
    // The page has no turns, so nothing but its cursor can make it fail.
    const auto addWithCursor = [](ThreadListing& listing, json::value cursor) {
        json::object page;
        page["data"] = json::array();
        page["nextCursor"] = std::move(cursor);
        return listing.addTurnsPage(page);
    };
    {
        ThreadListing listing("th");
        listing.addThread(readResult());
        EXPECT_TRUE(addWithCursor(listing, "a"));
        EXPECT_TRUE(addWithCursor(listing, "b"));
        // "a" is refused although "b" came in between: all cursors seen so far are remembered, not
        // just the last. A repeated cursor would otherwise make the listing go round in circles.
        EXPECT_EQ(failureCode([&] { addWithCursor(listing, "a"); }),
                  "codex_history_cursor_invalid");
    }
    // Empty, not a string (a number and a boolean), and one character over the limit of 8,192.
    for (const json::value& bad : {json::value(""), json::value(7), json::value(false),
                                   json::value(std::string(8193, 'c'))}) {
        // Cut to 20 bytes, so that the cursor of 8,193 characters does not flood the trace.
        SCOPED_TRACE(dumpJson(bad).substr(0, 20));
        ThreadListing listing("th");
        listing.addThread(readResult());
        EXPECT_EQ(failureCode([&] { addWithCursor(listing, bad); }),
                  "codex_history_cursor_invalid");
    }
    {
        // 8,192 units at the limit, in pairs: 16,384 bytes.
        std::string pairs;
        // The character takes two UTF-16 units and four bytes of UTF-8, so 4,096 of them make
        // 8,192 units. Accepting them shows that the limit counts units and not bytes; the added
        // "x" makes 8,193.
        for (int i = 0; i < 4096; ++i)
            pairs += "😀";
        ThreadListing listing("th");
        listing.addThread(readResult());
        EXPECT_TRUE(addWithCursor(listing, json::value(pairs)));
        EXPECT_EQ(failureCode([&] { addWithCursor(listing, json::value(pairs + "x")); }),
                  "codex_history_cursor_invalid");
    }
    {
        // Turn and item listings keep apart what they have seen.
        ThreadListing listing("th");
        listing.addThread(readResult());
        json::array turns;
        turns.push_back(turnEntry("t1"));
        // The turns listing uses up the cursor "same" and is then ended by a last page, after
        // which the items listing may bring the same text as new.
        listing.addTurnsPage(pageOf(turns, "same"));
        listing.addTurnsPage(pageOf(json::array(), std::nullopt));
        EXPECT_TRUE(listing.addItemsPage(itemsPage("t1", itemOf("a", "x"), "same")));
    }
    {
        ThreadListingLimits limits;
        // Three cursors fit and the fourth fails, with the code for size, since the cursor itself
        // is valid and new.
        limits.maxTurnCursors = 3;
        ThreadListing listing("th", limits);
        listing.addThread(readResult());
        for (const char* cursor : {"1", "2", "3"})
            EXPECT_TRUE(addWithCursor(listing, cursor));
        EXPECT_EQ(failureCode([&] { addWithCursor(listing, "4"); }), "codex_history_too_large");
    }
}

TEST(ThreadListing, TurnCountLimit) {
    ThreadListing listing("th");
    listing.addThread(readResult());
    // 100 pages of 100 distinct turns; then a repeated turn counts as the 10,001st entry.
    for (int page = 0; page < 100; ++page) {
        json::array turns;
        for (int i = 0; i < 100; ++i)
            turns.push_back(turnEntry("t" + std::to_string(page * 100 + i)));
        // Each page has a cursor of its own, because a repeated one would fail with a different
        // code before the count is reached.
        ASSERT_TRUE(listing.addTurnsPage(pageOf(turns, "c" + std::to_string(page))));
    }
    json::array last;
    last.push_back(turnEntry("t0"));
    EXPECT_EQ(failureCode([&] { listing.addTurnsPage(pageOf(last, std::nullopt)); }),
              "codex_history_too_large");
}

TEST(ThreadListing, ItemCountLimit) {
    ThreadListing listing("th");
    listing.addThread(readResult());
    json::array turns;
    turns.push_back(turnEntry("t"));
    listing.addTurnsPage(pageOf(turns, std::nullopt));
    // The same item is sent 100,000 times. It replaces itself, so the turn never holds more than
    // one, yet each entry counts towards the limit and the next one is refused.
    const json::object item = itemOf("a", "x");
    for (int i = 0; i < 100'000; ++i)
        ASSERT_TRUE(listing.addItemsPage(itemsPage("t", item, "k" + std::to_string(i))));
    EXPECT_EQ(failureCode([&] { listing.addItemsPage(itemsPage("t", item, std::nullopt)); }),
              "codex_history_too_large");
}

TEST(ThreadListing, ByteTotalIsExact) {
    json::array turns;
    turns.push_back(turnEntry("t1"));
    const json::value read = readResult();
    // What counts is the dumped thread, its empty `turns` included, plus the dumped list of turns;
    // the page's `nextCursor` is not part of the sum.
    const std::size_t total = dumpJson(read.at("thread")).size() + dumpJson(turns).size();
    // The limit is inclusive: exactly `total` bytes pass and one byte less does not. The thread
    // alone fits in both cases, so the failure comes from the turns page.
    for (const std::size_t maxBytes : {total, total - 1}) {
        SCOPED_TRACE(maxBytes);
        ThreadListingLimits limits;
        limits.maxBytes = maxBytes;
        ThreadListing listing("th", limits);
        listing.addThread(read);
        // failureCode gives "no failure" when nothing is thrown, so one check serves both limits.
        EXPECT_EQ(failureCode([&] { listing.addTurnsPage(pageOf(turns, std::nullopt)); }),
                  maxBytes == total ? "no failure" : "codex_history_too_large");
    }
}
