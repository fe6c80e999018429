/*
 * Feeds state-change messages about one conversation to applyStateChange and compares both the
 * outcome and the stored row, written as JSON text. The fixture's rows and counter go into each
 * call, so the messages of a test build on one another. A snapshot builds or replaces the row,
 * while patches change it if they continue from its source and revision. Where a message cannot be
 * used, the row is removed and the outcome tells whether the conversation has to be synchronised
 * again.
 */
#include "tolvane/codex/native_activity_state.h"

#include "testing/codex_pipe/fake_pipe_server.h"

#include <gtest/gtest.h>

using namespace tolvane::codex;
namespace json = platform::json;
namespace wire = codex_pipe;

namespace {

class ActivityState : public ::testing::Test {
protected:
    // The id is fixed to "c1", so a snapshot whose published state names another conversation
    // contradicts the call.
    StateChangeOutcome apply(const json::object& message) {
        return applyStateChange(rows, "c1", message, counter);
    }
    // Comparing the dumped text checks the order of the fields along with their values. "none"
    // cannot be mistaken for a row, since a dumped object starts with a brace.
    std::string row() const {
        const auto found = rows.find("c1");
        return found == rows.end() ? "none" : platform::dumpJson(found->second);
    }

    ActivityRows rows;
    // The source of the continuity numbers. It is kept outside the rows, so a row built after a
    // removal gets a new number and not 1 again.
    std::int64_t counter = 0;
};

} // namespace

TEST_F(ActivityState, ASnapshotBuildsTheRowFromThePublishedFieldsInTheirOrder) {
    const json::object published{{"extra", 1},
                                 {"threadRuntimeStatus", {{"type", "active"}}},
                                 {"cwd", nullptr},
                                 {"title", "Fix it"},
                                 {"hostId", "local"}};
    EXPECT_EQ(apply(wire::snapshot("app", "c1", 3, wire::conversationState("c1", published))),
              StateChangeOutcome::done);
    // The row has an order of its own: title, cwd and threadRuntimeStatus were published the other
    // way round. extra and hostId are left out, while a published null is kept as null.
    EXPECT_EQ(row(), R"({"id":"c1","sourceClientId":"app","revision":3,"continuity":1,)"
                     R"("title":"Fix it","cwd":null,"threadRuntimeStatus":{"type":"active"}})");
}

TEST_F(ActivityState, SnapshotsKeepOrRenewTheContinuityBySourceAndRevision) {
    apply(wire::snapshot("app", "c1", 5, wire::conversationState("c1", {{"title", "a"}})));
    // An older revision of the same source is stale.
    apply(wire::snapshot("app", "c1", 4, wire::conversationState("c1", {{"title", "old"}})));
    EXPECT_EQ(row(),
              R"({"id":"c1","sourceClientId":"app","revision":5,"continuity":1,"title":"a"})");
    // The same source at the same or a later revision keeps its run.
    apply(wire::snapshot("app", "c1", 5, wire::conversationState("c1", {{"title", "b"}})));
    EXPECT_EQ(row(),
              R"({"id":"c1","sourceClientId":"app","revision":5,"continuity":1,"title":"b"})");
    // Another source replaces it even at a lower revision, as a new run.
    apply(wire::snapshot("cli", "c1", 1, wire::conversationState("c1")));
    // The new snapshot publishes no title and the row has none left: a snapshot replaces the whole
    // row and is not merged into it.
    EXPECT_EQ(row(), R"({"id":"c1","sourceClientId":"cli","revision":1,"continuity":2})");
    // A row built again after it was removed is a new run as well.
    apply(wire::snapshot("cli", "c1", -1, wire::conversationState("c1")));
    // A revision of -1 is below the row's 1, yet it is not passed over as stale: an unusable
    // revision takes the row away.
    EXPECT_EQ(row(), "none");
    apply(wire::snapshot("cli", "c1", 2, wire::conversationState("c1")));
    EXPECT_EQ(row(), R"({"id":"c1","sourceClientId":"cli","revision":2,"continuity":3})");
}

TEST_F(ActivityState, SnapshotsOfAnotherConversationOrHostAreIgnored) {
    apply(wire::snapshot("app", "c1", 1, wire::conversationState("c1")));
    const auto before = row();
    // In turn: another id, another host, a host that is no string, and a state without an id. Each
    // comes with revision 2 on a row at revision 1, so it would change the row if its content were
    // not checked.
    for (const auto& published :
         {wire::conversationState("c2"), wire::conversationState("c1", {{"hostId", "remote"}}),
          wire::conversationState("c1", {{"hostId", 3}}), json::object{{"title", "x"}}}) {
        EXPECT_EQ(apply(wire::snapshot("app", "c1", 2, published)), StateChangeOutcome::done);
        EXPECT_EQ(row(), before) << platform::dumpJson(published);
    }
}

TEST_F(ActivityState, ChangesWithoutAUsableRevisionRemoveTheRow) {
    for (const auto* change : {R"({"type":"snapshot","revision":-1})", R"({"type":"snapshot"})",
                               R"({"type":"snapshot","revision":1.5})", R"("snapshot")"}) {
        // Each pass removes the row, so it has to be built again for the next one.
        apply(wire::snapshot("app", "c1", 1, wire::conversationState("c1")));
        auto message = wire::snapshot("app", "c1", 1, wire::conversationState("c1"));
        // The message is sound until its change is swapped, so the refusal can come from nothing
        // else. The four changes have a negative, a missing and a fractional revision, and no
        // object at all.
        message["params"].as_object()["change"] = platform::parseJson(change);
        EXPECT_EQ(apply(message), StateChangeOutcome::done) << change;
        EXPECT_EQ(row(), "none") << change;
    }
}

TEST_F(ActivityState, AnotherVersionRemovesTheRowAndSaysSo) {
    apply(wire::snapshot("app", "c1", 1, wire::conversationState("c1")));
    // Revision 2 would be accepted on a row at 1; the version 12 given last is what rules the
    // message out.
    EXPECT_EQ(apply(wire::snapshot("app", "c1", 2, wire::conversationState("c1"), 12)),
              StateChangeOutcome::wrongVersion);
    EXPECT_EQ(row(), "none");
}

TEST_F(ActivityState, PatchesApplyInOrderOrCallForAResynchronisation) {
    struct Case {
        const char* name;
        const char* patches;
        const char* row; // "resync" when the row goes and the conversation is announced again
    };
    // Skipped patches still move the revision from 3 to 4. A deep path is skipped below title but
    // calls for a resynchronisation below threadRuntimeStatus. In the last case the first patch is
    // sound and the second is not: the row goes, and no half-patched state stays behind.
    const Case cases[] = {
        {"replace, add and remove",
         R"([{"op":"replace","path":["title"],"value":"B"},)"
         R"({"op":"add","path":["updatedAt"],"value":9},)"
         R"({"op":"remove","path":["cwd"]}])",
         R"({"id":"c1","sourceClientId":"app","revision":4,"continuity":1,"title":"B","updatedAt":9})"},
        {"unknown field, deep path, unknown op are skipped",
         R"([{"op":"replace","path":["other"],"value":1},{"op":"replace","path":["title","x"],"value":1},)"
         R"({"op":"move","path":["title"]},{"op":"replace","path":[1],"value":1}])",
         R"({"id":"c1","sourceClientId":"app","revision":4,"continuity":1,"title":"A","cwd":"/w"})"},
        {"a deep status path",
         R"([{"op":"replace","path":["threadRuntimeStatus","type"],"value":"x"}])", "resync"},
        {"an empty path", R"([{"op":"replace","path":[],"value":1}])", "resync"},
        {"a path that is no list", R"([{"op":"replace","path":"title","value":1}])", "resync"},
        {"a patch that is no object", R"([{"op":"replace","path":["title"],"value":"B"},3])",
         "resync"},
    };
    for (const auto& item : cases) {
        rows.clear();
        // Clearing the rows alone would give the second case continuity 2, while the expected rows
        // say 1.
        counter = 0;
        apply(wire::snapshot("app", "c1", 3,
                             wire::conversationState("c1", {{"title", "A"}, {"cwd", "/w"}})));
        const auto list = platform::parseJson(item.patches).as_array();
        const auto outcome = apply(wire::patches("app", "c1", 3, 4, list));
        // As a std::string, because comparing two char pointers would compare addresses and not
        // text.
        if (std::string(item.row) == "resync") {
            EXPECT_EQ(outcome, StateChangeOutcome::resynchronise) << item.name;
            EXPECT_EQ(row(), "none") << item.name;
        } else {
            EXPECT_EQ(outcome, StateChangeOutcome::done) << item.name;
            EXPECT_EQ(row(), item.row) << item.name;
        }
    }
}

TEST_F(ActivityState, PatchesThatDoNotFitTheRowCallForAResynchronisation) {
    struct Case {
        const char* name;
        std::string source;
        // base and patches are JSON values, so that a case can also put the wrong type there.
        json::value base;
        std::int64_t revision;
        json::value patches;
    };
    // The row comes from "app" at revision 3, and each case breaks one condition: base 2 is not 3,
    // "cli" is not the source, revision 3 is not above 3, "3" is a string, and an object is no
    // list.
    const Case cases[] = {
        {"another base revision", "app", 2, 4, json::array{}},
        {"another source", "cli", 3, 4, json::array{}},
        {"no newer revision", "app", 3, 3, json::array{}},
        {"a base that is no integer", "app", "3", 4, json::array{}},
        {"patches that are no list", "app", 3, 4, json::object{}},
    };
    for (const auto& item : cases) {
        rows.clear();
        apply(wire::snapshot("app", "c1", 3, wire::conversationState("c1")));
        // The base 0 and the empty list are placeholders, overwritten below with the values of the
        // case.
        auto message = wire::patches(item.source, "c1", 0, item.revision, {});
        auto& change = message["params"].as_object()["change"].as_object();
        change["baseRevision"] = item.base;
        change["patches"] = item.patches;
        EXPECT_EQ(apply(message), StateChangeOutcome::resynchronise) << item.name;
        EXPECT_EQ(row(), "none") << item.name;
    }
    // Without a row there is nothing to patch either.
    EXPECT_EQ(apply(wire::patches("app", "c1", 3, 4, {})), StateChangeOutcome::resynchronise);
}
