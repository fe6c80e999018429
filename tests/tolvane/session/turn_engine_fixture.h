#pragma once

#include "tests/tolvane/session/session_service_fixture.h"
#include "tolvane/session/turn_engine.h"

#include <QDateTime>

#include <optional>

namespace session_testing {

using testing_support::FakeAnswer;
using testing_support::spinFor;
using testing_support::spinUntil;

// A started service with one idle agent "a1" on thread "thread-1", and a Codex that resumes
// threads, reads a config and starts turns "turn-1", "turn-2", … until a test scripts otherwise.
class TurnEngineFixture : public SessionServiceFixture {
protected:
    void SetUp() override {
        SessionServiceFixture::SetUp();
        m_codex->answer("thread/resume", FakeAnswer::result());
        m_codex->answer("config/read", FakeAnswer::result(parsed(
                                           R"({"config":{"sandbox_workspace_write":{
                                               "writable_roots":["/extra","/extra"],
                                               "network_access":true}}})")));
        m_codex->answer("turn/start", [this](const auto&) {
            Map turn{{"id", "turn-" + std::to_string(++m_turns)}, {"status", "inProgress"}};
            return FakeAnswer::result(Map{{"turn", turn}});
        });
        addAgent("a1", "thread-1");
        m_events = std::make_unique<EventLog>(*m_service);
    }

    void TearDown() override {
        m_events.reset();
        SessionServiceFixture::TearDown();
    }

    Map message(std::string text, std::optional<std::string> messageId = std::nullopt,
                std::string agentId = "a1") {
        Map message{{"agentId", std::move(agentId)}, {"text", std::move(text)}};
        if (messageId)
            message["messageId"] = *messageId;
        return message;
    }

    Map send(Map message) { return handle("send_agent_message_request", std::move(message)); }
    std::string sendFailure(Map message) {
        return failure("send_agent_message_request", std::move(message));
    }

    Map& record(const std::string& agentId = "a1") {
        return *m_service->store().agents().find(agentId);
    }

    // Lets the loop deliver what is posted (events, answers).
    void settle() { spinFor(std::chrono::milliseconds(20)); }

    std::vector<Map> eventsOf(std::string_view type) {
        settle();
        return m_events->payloads(type);
    }

    std::vector<std::string> attentionReasons() {
        std::vector<std::string> reasons;
        for (const auto& payload : eventsOf("agent_attention_required"))
            reasons.emplace_back(payload.at("reason").as_string());
        return reasons;
    }

    // The last agent_update projection of the agent.
    Map lastProjection(const std::string& agentId = "a1") {
        Map last;
        for (const auto& payload : eventsOf("agent_update"))
            if (payload.at("agent").at("id") == agentId.c_str())
                last = payload.at("agent").as_object();
        return last;
    }

    void notify(std::string method, std::string_view params) {
        m_codex->notify(std::move(method), parsed(params));
        settle();
    }

    // A receipt as dumped text, its acceptance stamp checked and left out: the stamp is the
    // time of the test's own run.
    static std::string settledReceipt(const Map& receipt) {
        Map rest = receipt;
        const json::value stamp = platform::jsonValue(rest, "acceptedAt");
        rest.erase("acceptedAt");
        const bool stamped =
            stamp.is_string() &&
            QDateTime::fromString(QString::fromStdString(std::string(stamp.get_string())),
                                  Qt::ISODateWithMs)
                .isValid();
        return platform::dumpJson(rest) + (stamped ? "" : " without a time of acceptance");
    }

    int m_turns = 0;
    std::unique_ptr<EventLog> m_events;
};

} // namespace session_testing
