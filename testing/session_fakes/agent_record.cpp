/*
 * Builds the JSON of an idle agent with no active turn, no pending permission and no model chosen,
 * as a plain value that a test can alter before using it.
 */
#include "testing/session_fakes/agent_record.h"

namespace testing_support {

namespace json = platform::json;

json::object agentRecord(const std::string& id, const std::string& threadId, const std::string& cwd,
                         const std::string& projectId) {
    // `threadId` goes into both fields of `persistence`, so a test that needs them to differ must
    // change the returned object.
    return {{"id", id},
            {"provider", "codex"},
            {"title", "新会话"},
            {"cwd", cwd},
            {"projectId", projectId},
            {"model", nullptr},
            {"thinkingOptionId", nullptr},
            {"createdAt", "2026-12-01T10:00:00.000Z"},
            {"updatedAt", "2026-12-01T10:00:00.000Z"},
            {"archivedAt", nullptr},
            {"lastUserMessageAt", nullptr},
            {"status", "idle"},
            {"activeTurn", nullptr},
            {"pendingPermissions", json::array{}},
            {"currentModeId", "auto"},
            {"availableModes", json::array{}},
            {"features", json::array{}},
            {"persistence", json::object{{"nativeHandle", threadId}, {"sessionId", threadId}}}};
}

} // namespace testing_support
