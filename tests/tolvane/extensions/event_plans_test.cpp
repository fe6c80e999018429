/*
 * Checks which client is told about an agent that needs attention, using the plan rule over real
 * presence records and a clock that stands still. A heartbeat sets how recently a client was
 * active, and a plan made from these records names one client to tell in the app or asks for a
 * push. An event announced through planDelivered keeps one plan for as long as it lives, and
 * transform then writes that decision into a copy for each client. Called for an event that was
 * not announced, transform works out a plan each time. The counter of plan runs tells these two
 * paths apart.
 */
#include "tolvane/extensions/event_plans.h"

#include "platform/async/broadcast_stream.h"
#include "testing/test_main/await.h"
#include "tolvane/extensions/push/presence_records.h"

#include <QDateTime>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace json = platform::json;
using testing_support::spinUntil;
using tolvane::extensions::EventPlans;
using tolvane::extensions::isNotifiedReason;
using tolvane::extensions::NotificationPlan;
using tolvane::extensions::push::PresenceRecords;

namespace {

// The fixed present of the presence records. Heartbeats are dated back from it, so their ages are
// exact and do not change while a test runs.
constexpr std::int64_t nowMs = 1'800'000'000'000;

json::object attentionEvent(const std::string& agentId, const std::string& reason) {
    return json::object{{"type", "agent_attention_required"},
                        {"payload", json::object{{"agentId", agentId}, {"reason", reason}}}};
}

// The plan rule over real presence records, as the extensions wire it, counting its runs.
struct EventPlansTest : ::testing::Test {
    // The clients whose presence may count. The transparent comparison lets the set be searched
    // with a string_view, without building a string for each question.
    std::set<std::string, std::less<>> authorized{"phone-a", "phone-b"};
    PresenceRecords presence{
        [this](std::string_view clientId) { return authorized.contains(clientId); },
        [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(nowMs)); }};
    int plansComputed = 0;
    // The plan is made from the presence records as they are at the moment of the call, so a
    // heartbeat between two runs can change the result. The counter shows whether a result was
    // worked out anew or reused.
    EventPlans plans{[this](const std::string& agentId, const std::string& reason) {
        ++plansComputed;
        return presence.plan(agentId, isNotifiedReason(reason));
    }};

    // A larger age means a less recent client. A later beat replaces the earlier one even if it is
    // older: 0 followed by 60,000 leaves the client a minute old.
    void beat(const std::string& clientId, std::int64_t ageMs,
              std::optional<std::string> focused = std::nullopt) {
        json::object message;
        message["appVisible"] = true;
        if (focused)
            message["focusedAgentId"] = *focused;
        message["lastActivityAt"] = QDateTime::fromMSecsSinceEpoch(nowMs - ageMs, QTimeZone::utc())
                                        .toString(Qt::ISODateWithMs)
                                        .toStdString();
        presence.heartbeat(clientId, message);
    }

    // shouldNotify of the copy that `clientId` gets; none when the event goes out as it is.
    std::optional<bool> notifies(const json::object& event, const std::string& clientId,
                                 bool closed = false) {
        // No copy and a copy that says false are different answers: the first means the event was
        // left alone, the second that this client is not to be told. A copy without the flag
        // throws here and fails the test.
        const auto copy = plans.transform(event, clientId, closed);
        if (!copy)
            return std::nullopt;
        return copy->at("payload").as_object().at("shouldNotify").as_bool();
    }
};

TEST_F(EventPlansTest, EventsOtherThanAttentionGoOutAsTheyAre) {
    beat("phone-a", 0);
    // Near misses: an attention event wrapped inside another type, a type that merely begins with
    // the right name, a payload without a type, and a type that is not text. A client is present,
    // so a wrong match would have somebody to tell.
    const json::object others[] = {
        json::object{{"type", "agent_update"}, {"payload", attentionEvent("a", "finished")}},
        json::object{{"type", "agent_attention_required_later"}, {"payload", json::object()}},
        json::object{{"payload", json::object{{"agentId", "agent-1"}, {"reason", "finished"}}}},
        json::object{{"type", 1}},
    };
    for (const json::object& event : others)
        EXPECT_FALSE(plans.transform(event, "phone-a", false).has_value())
            << platform::dumpJson(event);
    EXPECT_EQ(plansComputed, 0);
}

TEST_F(EventPlansTest, AnAttentionEventIsCopiedAndTheOriginalStaysAsItWas) {
    beat("phone-a", 0);
    json::object event = attentionEvent("agent-1", "finished");
    // The event arrives with a flag of its own set to true. Phone B has sent no heartbeat, so its
    // copy must turn that into false, while phone A's copy keeps the order of the keys and the
    // unrelated "extra".
    event.at("payload").as_object()["shouldNotify"] = true;
    event["extra"] = json::array{1, 2};
    const json::object before = event;

    const auto forA = plans.transform(event, "phone-a", false);
    const auto forB = plans.transform(event, "phone-b", false);
    ASSERT_TRUE(forA && forB);
    EXPECT_EQ(event, before);
    EXPECT_EQ(platform::dumpJson(*forA),
              R"({"type":"agent_attention_required","payload":{"agentId":"agent-1",)"
              R"("reason":"finished","shouldNotify":true},"extra":[1,2]})");
    EXPECT_EQ(forB->at("payload").at("shouldNotify"), false) << "the event's own flag is replaced";
}

// Phone B was active 1 second ago and phone A 5 seconds ago, so B is chosen. Phone C is unknown to
// the records and still gets a copy, with the flag false.
TEST_F(EventPlansTest, OnlyTheChosenClientIsToldAndOnlyOfTheThreeReasons) {
    beat("phone-a", 5'000);
    beat("phone-b", 1'000);
    for (const char* reason : {"finished", "permission", "error"}) {
        const json::object event = attentionEvent("agent-1", reason);
        EXPECT_EQ(notifies(event, "phone-a"), false) << reason;
        EXPECT_EQ(notifies(event, "phone-b"), true) << reason;
        EXPECT_EQ(notifies(event, "phone-c"), false) << reason;
    }
    const json::object otherReason = attentionEvent("agent-1", "idle");
    // A reason outside the three does not let the event through untouched: it is copied, with
    // false even for the most recent client.
    EXPECT_EQ(notifies(otherReason, "phone-b"), false);

    struct Malformed {
        const char* what;
        json::object event;
    };
    // A broken attention event is still an attention event. Each of these must yield a copy that
    // says false instead of throwing or going out without the flag.
    const Malformed malformed[] = {
        {"no payload", json::object{{"type", "agent_attention_required"}}},
        {"payload not a map", json::object{{"type", "agent_attention_required"}, {"payload", 3}}},
        {"agent id not text",
         json::object{{"type", "agent_attention_required"},
                      {"payload", json::object{{"agentId", 5}, {"reason", "finished"}}}}},
        {"no reason", json::object{{"type", "agent_attention_required"},
                                   {"payload", json::object{{"agentId", "agent-1"}}}}},
    };
    for (const Malformed& item : malformed) {
        const auto copy = plans.transform(item.event, "phone-b", false);
        ASSERT_TRUE(copy) << item.what;
        EXPECT_EQ(copy->at("payload").at("shouldNotify"), false) << item.what;
    }
    EXPECT_EQ(platform::dumpJson(*plans.transform(malformed[1].event, "phone-b", false)),
              R"({"type":"agent_attention_required","payload":{"shouldNotify":false}})")
        << "a payload that is not a map becomes an empty one";
}

TEST_F(EventPlansTest, AfterCloseNobodyIsToldAndNoPlanIsMade) {
    beat("phone-a", 0);
    // Phone A would be told if the connection were open. Once it is closed the copy still carries
    // the flag, as false, and the presence records are not asked.
    EXPECT_EQ(notifies(attentionEvent("agent-1", "finished"), "phone-a", true), false);
    EXPECT_EQ(plansComputed, 0);
}

// The relay host's broadcast transforms each event once per connection after the extensions'
// listener saw it; a heartbeat in between must not split the decision.
TEST_F(EventPlansTest, OneDeliveredEventHasOnePlanForTheListenerAndEveryConnection) {
    platform::BroadcastStream<json::object> events;
    std::vector<NotificationPlan> listenerPlans;
    // A weak pointer, so that the test can see the event die without keeping it alive itself.
    std::weak_ptr<const json::object> delivered;
    auto listener = events.listenShared([&](const std::shared_ptr<const json::object>& event) {
        delivered = event;
        if (auto plan = plans.planDelivered(event))
            listenerPlans.push_back(*plan);
    });
    std::vector<std::map<std::string, bool>> seen;
    // Stands in for the relay host. At this point phone B has become the most recent client, so a
    // plan worked out again here would pick B and contradict what the listener was given.
    auto host = events.listen([&](const json::object& event) {
        // Phone B becomes the more recent one between the two deliveries.
        beat("phone-b", 0);
        std::map<std::string, bool> told;
        for (const char* client : {"phone-a", "phone-b"})
            told[client] = *notifies(event, client);
        seen.push_back(told);
        // Makes phone B a minute old again, which sets up the second delivery: there phone A is
        // two minutes old, and B wins with 60,000 against 120,000 ms.
        beat("phone-b", 60'000);
    });

    beat("phone-a", 1'000);
    beat("phone-b", 60'000);
    events.emit(attentionEvent("agent-1", "finished"));
    // The listeners do not have to run inside emit, so the test waits until the host has seen the
    // event.
    ASSERT_TRUE(spinUntil([&] { return seen.size() == 1; }));
    EXPECT_EQ(listenerPlans.at(0), NotificationPlan{.inAppClientId = "phone-a"});
    EXPECT_EQ(seen[0], (std::map<std::string, bool>{{"phone-a", true}, {"phone-b", false}}));
    // One run served the listener and both connections.
    EXPECT_EQ(plansComputed, 1);
    EXPECT_TRUE(delivered.expired()) << "the plan does not keep the event alive";
    // The plan goes away with its event. One left behind could be taken for the plan of a later
    // event that happens to get the same address.
    EXPECT_EQ(plans.size(), 0u);

    // The same content again is a new event with a plan of its own, even at the same address.
    beat("phone-a", 120'000);
    events.emit(attentionEvent("agent-1", "finished"));
    ASSERT_TRUE(spinUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(listenerPlans.at(1), NotificationPlan{.inAppClientId = "phone-b"});
    EXPECT_EQ(seen[1], (std::map<std::string, bool>{{"phone-a", false}, {"phone-b", true}}));
    EXPECT_EQ(plansComputed, 2);
    listener.cancel();
    host.cancel();
}

TEST_F(EventPlansTest, APlanWithNobodyToTellPushesForTheThreeReasonsOnly) {
    auto push = [&](const char* reason) {
        // The event lives just as long as this call, so each reason is judged with a new event and
        // a plan of its own.
        const auto event = std::make_shared<const json::object>(attentionEvent("agent-1", reason));
        return plans.planDelivered(event)->push;
    };
    EXPECT_TRUE(push("permission"));
    EXPECT_FALSE(push("idle"));
    // The focus is on the very agent of the event, and that is enough to hold back the push for a
    // reason that otherwise asks for one.
    beat("phone-a", 0, "agent-1");
    EXPECT_FALSE(push("finished")) << "phone A looks at the agent";
    EXPECT_FALSE(
        plans.planDelivered(std::make_shared<const json::object>(json::object{{"type", "x"}})));
}

TEST_F(EventPlansTest, AnEventNeverDeliveredGetsAPlanPerCallAndNothingIsKept) {
    beat("phone-a", 0);
    const json::object event = attentionEvent("agent-1", "finished");
    EXPECT_EQ(notifies(event, "phone-a"), true);
    EXPECT_EQ(notifies(event, "phone-a"), true);
    // Without planDelivered there is no shared event whose lifetime could bound a stored plan.
    // Each transform works one out and forgets it, so two calls make two runs and leave the size
    // at 0.
    EXPECT_EQ(plansComputed, 2);
    EXPECT_EQ(plans.size(), 0u);
}

} // namespace
