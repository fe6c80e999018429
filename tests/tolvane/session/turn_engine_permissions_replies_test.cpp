// What Codex is answered for each kind of server request: allowed, denied, or declined at once.
// Each answer has the shape Codex reads for that method.
#include "tests/tolvane/session/turn_engine_fixture.h"

using namespace session_testing;

namespace {

// Parameters for the table below. They name turn-1 although the test starts no turn: a request is
// matched to its agent by threadId, and "thread-1" belongs to a1.
constexpr const char* commandParams =
    R"({"threadId":"thread-1","turnId":"turn-1","itemId":"item-1","command":"make","cwd":"/w"})";
constexpr const char* fileChangeParams =
    R"({"threadId":"thread-1","turnId":"turn-1","itemId":"item-2"})";
// The permissions object is what an allowed request must hand back unchanged, so the expected
// replies in the table repeat it.
constexpr const char* permissionsParams =
    R"({"threadId":"thread-1","turnId":"turn-1","itemId":"item-3","cwd":"/w","startedAtMs":1,)"
    R"("reason":"needs the network","permissions":{"fileSystem":{"write":["/w/out"]},)"
    R"("network":{"enabled":true}}})";
// Asks for permissions on a thread that no agent has, so there is nobody to ask and it has to be
// refused at once.
constexpr const char* strangerPermissionsParams =
    R"({"threadId":"stranger","turnId":"turn-1","itemId":"item-3","cwd":"/w","startedAtMs":1,)"
    R"("permissions":{"network":{"enabled":true}}})";
// The question has both an id and a header. The phone answers under "Colour", while Codex expects
// the answer under "q1".
constexpr const char* userInputParams =
    R"({"threadId":"thread-1","turnId":"turn-1","itemId":"item-4",)"
    R"("questions":[{"id":"q1","header":"Colour","question":"Which colour?"}]})";
// The empty required list matters: such a form can be accepted with empty content, so it may be
// put to the phone as a plain yes or no.
constexpr const char* formParams =
    R"({"threadId":"thread-1","turnId":"turn-1","serverName":"files","mode":"form",)"
    R"("message":"Go on?","requestedSchema":{"type":"object","properties":{},"required":[]}})";

class TurnPermissionReplies : public TurnEngineFixture {
protected:
    // The one answer Codex received for the request with this id, "none" without one.
    std::string replyTo(int id) {
        // Gathers the replies instead of keeping the last one, so that a request answered twice
        // shows up as a mismatch in the comparison and cannot pass unnoticed.
        std::vector<std::string> replies;
        for (const auto& response : m_codex->responses())
            if (response.id == json::value(id))
                replies.push_back(platform::dumpJson(response.result));
        if (replies.size() > 1)
            return "answered " + std::to_string(replies.size()) + " times";
        return replies.empty() ? "none" : replies.front();
    }
};

// Runs the cases one after another on the same service, with a fresh request id for each. A case
// therefore also depends on the ones before it having left nothing pending.
TEST_F(TurnPermissionReplies, EveryRequestKindIsAnsweredInItsOwnShape) {
    struct Case {
        const char* method;
        const char* params;
        // The phone's answer; none for a request that is answered without asking the phone.
        const char* response;
        // Compared as dumped text, so a missing, extra or differently ordered field fails the
        // case. A denial ignores any selected action: with acceptForSession it still gives an
        // empty grant for the turn.
        const char* reply;
    };
    const Case cases[] = {
        {"item/commandExecution/requestApproval", commandParams, R"({"behavior":"allow"})",
         R"({"decision":"accept"})"},
        {"item/commandExecution/requestApproval", commandParams,
         R"({"behavior":"allow","selectedActionId":"acceptForSession"})",
         R"({"decision":"acceptForSession"})"},
        {"item/commandExecution/requestApproval", commandParams, R"({"behavior":"deny"})",
         R"({"decision":"decline"})"},
        {"item/fileChange/requestApproval", fileChangeParams, R"({"behavior":"allow"})",
         R"({"decision":"accept"})"},
        {"item/fileChange/requestApproval", fileChangeParams, R"({"behavior":"deny"})",
         R"({"decision":"decline"})"},
        // Allowing grants what was asked for, for this turn or for the session; denying grants
        // nothing.
        {"item/permissions/requestApproval", permissionsParams, R"({"behavior":"allow"})",
         R"({"permissions":{"fileSystem":{"write":["/w/out"]},"network":{"enabled":true}},)"
         R"("scope":"turn"})"},
        {"item/permissions/requestApproval", permissionsParams,
         R"({"behavior":"allow","selectedActionId":"acceptForSession"})",
         R"({"permissions":{"fileSystem":{"write":["/w/out"]},"network":{"enabled":true}},)"
         R"("scope":"session"})"},
        {"item/permissions/requestApproval", permissionsParams,
         R"({"behavior":"deny","selectedActionId":"acceptForSession"})",
         R"({"permissions":{},"scope":"turn"})"},
        {"item/permissions/requestApproval", strangerPermissionsParams, nullptr,
         R"({"permissions":{},"scope":"turn"})"},
        {"item/tool/requestUserInput", userInputParams,
         R"({"behavior":"allow","updatedInput":{"answers":{"Colour":"red"}}})",
         R"({"answers":{"q1":{"answers":["red"]}}})"},
        {"item/tool/requestUserInput", userInputParams, R"({"behavior":"deny"})",
         R"({"answers":{}})"},
        {"mcpServer/elicitation/request", formParams, R"({"behavior":"allow"})",
         R"({"action":"accept","content":{},"_meta":null})"},
        {"mcpServer/elicitation/request", formParams, R"({"behavior":"deny"})",
         R"({"action":"decline","content":null,"_meta":null})"},
        {"item/tool/call",
         R"({"threadId":"thread-1","turnId":"turn-1","callId":"c1","tool":"t","arguments":{}})",
         nullptr, R"({"success":false,"contentItems":[]})"},
    };
    int id = 0;
    for (const auto& c : cases) {
        // Names the method and the phone's answer in a failure message, as the loop alone would
        // not tell which case broke.
        SCOPED_TRACE(std::string(c.method) + " " + (c.response ? c.response : "unasked"));
        m_codex->request(json::value(id), c.method, parsed(c.params));
        settle();
        if (c.response) {
            // While the phone has not answered, Codex must not have been told anything.
            EXPECT_EQ(replyTo(id), "none");
            // The request went out with a number as its id, but the phone refers to it by the text
            // form: request 3 is answered as "3".
            Map message{{"agentId", "a1"},
                        {"requestId", std::to_string(id)},
                        {"response", parsed(c.response)}};
            handle("agent_permission_response", std::move(message));
        }
        // For the unasked cases this reply must already be there after the settle, since nobody
        // answers them.
        EXPECT_EQ(replyTo(id), c.reply);
        ++id;
    }
    // Checked once at the end, so an entry left over from any of the cases would show.
    EXPECT_TRUE(m_service->live().pendingServerRequests.empty());
}

} // namespace
