/*
 * Checks how heartbeats from phones decide where a notice goes: to one phone inside the app, out
 * as a push, or nowhere. The tests send heartbeats through beat() or present() and then compare
 * the plan for an agent. The clock and the registry are members of the fixture that the records
 * read through callbacks, so a test can move time or withdraw a phone between two calls. Both are
 * consulted anew, and the order in which phones are first heard matters when their times are
 * equal.
 */
#include "tolvane/extensions/push/presence_records.h"

#include <QDateTime>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <stdexcept>
#include <string>

namespace json = platform::json;
using tolvane::extensions::NotificationPlan;
using tolvane::extensions::push::PresenceRecords;

namespace {

constexpr std::int64_t startMs = 1'800'000'000'123;

// Keeps the milliseconds, without which 180,000 ms and 180,001 ms of age could not be told apart.
std::string isoAt(std::int64_t ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc())
        .toString(Qt::ISODateWithMs)
        .toStdString();
}

NotificationPlan inApp(std::string clientId) {
    return {.inAppClientId = std::move(clientId), .push = false};
}
NotificationPlan nobody(bool push) {
    return {.inAppClientId = std::nullopt, .push = push};
}

// A clock that moves only when told to, and a registry that authorizes whom it is told to.
struct PresenceTest : ::testing::Test {
    std::int64_t nowMs = startMs;
    // The transparent comparison lets the callback look up a std::string_view without making a
    // string.
    std::set<std::string, std::less<>> authorized;
    std::set<std::string, std::less<>> failing;
    PresenceRecords records{
        [this](std::string_view clientId) {
            // Failing comes before authorized, so a client in both sets throws.
            if (failing.contains(clientId))
                throw std::runtime_error("registry broke");
            return authorized.contains(clientId);
        },
        [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(nowMs)); }};

    // `ageMs` counts back from the current test time, and a negative age puts the activity in the
    // future. Nothing is authorized here, which lets a test send heartbeats from a phone the
    // registry does not know.
    void beat(const std::string& clientId, bool visible, std::int64_t ageMs,
              std::optional<std::string> focused = std::nullopt) {
        json::object message;
        message["appVisible"] = visible;
        if (focused)
            message["focusedAgentId"] = *focused;
        message["lastActivityAt"] = isoAt(nowMs - ageMs);
        records.heartbeat(clientId, message);
    }
    // Authorizes the phone for good and reports it visible, so it is a candidate as long as its
    // activity is recent.
    void present(const std::string& clientId, std::int64_t ageMs,
                 std::optional<std::string> focused = std::nullopt) {
        authorized.insert(clientId);
        beat(clientId, true, ageMs, std::move(focused));
    }
};

TEST_F(PresenceTest, APhoneLookingAtTheAgentSilencesNoticeAndPush) {
    present("phone-b", 1'000);
    present("phone-a", 10'000, "agent-1");
    // phone-b was active later, 1 s ago against 10 s, but focus on the agent outweighs recency and
    // silences even the push that was wanted.
    EXPECT_EQ(records.plan("agent-1", true), nobody(false));
    EXPECT_EQ(records.plan("agent-2", true), inApp("phone-b"))
        << "a phone showing another agent is an ordinary candidate";
}

TEST_F(PresenceTest, TheLatestActivityWinsAndEqualTimesKeepTheFirstHeard) {
    present("phone-a", 5'000);
    present("phone-b", 1'000);
    EXPECT_EQ(records.plan("agent-1", true), inApp("phone-b"));

    // Now both phones were active at the same moment. The heartbeat updates the record of phone-a
    // in place, so it still stands before phone-b.
    present("phone-a", 1'000);
    EXPECT_EQ(records.plan("agent-1", true), inApp("phone-a"))
        << "equal times: the client heard first, whose later heartbeat kept its place";

    records.disconnect("phone-a");
    present("phone-a", 1'000);
    EXPECT_EQ(records.plan("agent-1", true), inApp("phone-b"))
        << "a client heard again after its disconnect goes to the end";
}

TEST_F(PresenceTest, OnlyVisibleAuthorizedPhonesActiveWithinTheWindowCount) {
    struct Case {
        const char* what;
        std::int64_t ageMs;
        bool visible;
        bool isAuthorized;
        bool registryFails;
        NotificationPlan expected;
    };
    // The window includes its end: an age of 180,000 ms counts and one millisecond more does not.
    // A registry that throws is treated like one that says no, and the exception does not reach
    // the caller of plan().
    const Case cases[] = {
        {"exactly 180,000 ms old", 180'000, true, true, false, inApp("phone-a")},
        {"180,001 ms old", 180'001, true, true, false, nobody(true)},
        {"invisible", 0, false, true, false, nobody(true)},
        {"not authorized", 0, true, false, false, nobody(true)},
        {"the registry fails", 0, true, true, true, nobody(true)},
    };
    for (const Case& item : cases) {
        // Each case starts from nothing, since a record or permission left by the case before
        // would change the plan.
        records.clear();
        authorized.clear();
        failing.clear();
        if (item.isAuthorized)
            authorized.insert("phone-a");
        if (item.registryFails)
            failing.insert("phone-a");
        beat("phone-a", item.visible, item.ageMs);
        EXPECT_EQ(records.plan("agent-1", true), item.expected) << item.what;
        // Focus on the agent silences only when the phone counts at all.
        beat("phone-a", item.visible, item.ageMs, "agent-1");
        // A phone that counts turns from the in-app target into silence, while one that does not
        // count leaves the push in place despite its focus.
        EXPECT_EQ(records.plan("agent-1", true),
                  item.expected.inAppClientId ? nobody(false) : nobody(true))
            << item.what << ", focused";
    }
}

TEST_F(PresenceTest, WithoutACandidateAPushGoesOutOnlyWhenWanted) {
    EXPECT_EQ(records.plan("agent-1", true), nobody(true));
    EXPECT_EQ(records.plan("agent-1", false), nobody(false));
    present("phone-a", 0);
    // The wish for a push matters only without a candidate: a present phone gets the notice in the
    // app either way.
    EXPECT_EQ(records.plan("agent-1", false), inApp("phone-a"));
}

TEST_F(PresenceTest, AFutureActivityCountsAsNow) {
    authorized.insert("phone-a");
    // The phone reports an activity one hour ahead of the test clock.
    beat("phone-a", true, -3'600'000);
    // The time is capped when the heartbeat is heard, so the window runs from then: 180,000 ms
    // later the phone still counts, and 1 ms after that it does not. A cap applied only at
    // planning would keep it active.
    nowMs += 180'000;
    EXPECT_EQ(records.plan("agent-1", true), inApp("phone-a"));
    nowMs += 1;
    EXPECT_EQ(records.plan("agent-1", true), nobody(true))
        << "an hour ahead on the phone's clock does not keep it active for an hour more";
}

TEST_F(PresenceTest, HeartbeatsWithoutAReadableTimeAreIgnored) {
    present("phone-a", 0, "agent-1");
    // The number is a valid time in milliseconds but not a text, so it is as unreadable as the
    // word.
    for (const json::value& bad :
         {json::value("yesterday"), json::value(startMs), json::value(nullptr), json::value("")}) {
        json::object message;
        message["appVisible"] = false;
        message["lastActivityAt"] = bad;
        // Sent for a known and an unknown phone: the first must keep its visible, focused record,
        // and the second must not get one.
        records.heartbeat("phone-a", message);
        records.heartbeat("phone-b", message);
    }
    records.heartbeat("phone-b", json::object{{"appVisible", true}});
    EXPECT_EQ(records.size(), 1u);
    EXPECT_EQ(records.plan("agent-1", true), nobody(false)) << "the earlier record stays";
}

TEST_F(PresenceTest, FieldsOfTheWrongKindCountAsAbsent) {
    authorized.insert("phone-a");
    json::object message;
    // The text "true" is not the boolean, so the phone is recorded as invisible.
    message["appVisible"] = "true";
    message["focusedAgentId"] = 7;
    message["lastActivityAt"] = isoAt(nowMs);
    records.heartbeat("phone-a", message);
    EXPECT_EQ(records.plan("agent-1", true), nobody(true)) << "visible only when true itself";

    message["appVisible"] = true;
    message["focusedAgentId"] = json::array{"agent-1"};
    records.heartbeat("phone-a", message);
    EXPECT_EQ(records.plan("agent-1", true), inApp("phone-a")) << "no focus from a list";
}

TEST_F(PresenceTest, AtMost4096ClientsAreRecorded) {
    // These clients are neither visible nor authorized, so they fill the places without ever being
    // candidates.
    for (std::size_t i = 0; i < PresenceRecords::maxClients; ++i)
        beat("client-" + std::to_string(i), false, 0);
    ASSERT_EQ(records.size(), PresenceRecords::maxClients);

    present("newcomer", 0, "agent-1");
    EXPECT_EQ(records.size(), PresenceRecords::maxClients);
    // Had the newcomer been recorded, its focus on the agent would have silenced the push, so a
    // push here shows that it was not.
    EXPECT_EQ(records.plan("agent-1", true), nobody(true)) << "the 4,097th client is ignored";

    // The limit holds only for new clients; one that already has a place can still change its
    // record.
    present("client-17", 0);
    EXPECT_EQ(records.plan("agent-1", true), inApp("client-17")) << "a present client updates";

    records.disconnect("client-0");
    present("newcomer", 0, "agent-1");
    EXPECT_EQ(records.size(), PresenceRecords::maxClients);
    // client-17 is still a candidate, but the newcomer's focus now counts and silences both notice
    // and push.
    EXPECT_EQ(records.plan("agent-1", true), nobody(false)) << "a freed place takes a new client";

    records.clear();
    EXPECT_EQ(records.size(), 0u);
    // The phones are still authorized after clear(), so the push shows that their records are
    // gone.
    EXPECT_EQ(records.plan("agent-1", true), nobody(true));
}

} // namespace
