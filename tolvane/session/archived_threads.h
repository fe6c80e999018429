#pragma once

#include "platform/json.h"

#include <QCoroTask>

#include <string>

namespace tolvane::session {

class SessionService;

// Codex refuses to resume, rename or archive an archived thread, and answers `thread/unarchive`
// only for one it holds archived.

// Asks Codex to take back the thread's archive: whether it did. A refusal or a lost link gives
// false, logged; nothing is thrown.
QCoro::Task<bool> unarchiveThread(SessionService& service, std::string threadId);

// Calls `method` with `params` on the thread of an agent whose record is not archived. Its thread
// may be archived in Codex all the same, when an archive or deletion whose save failed could not
// be taken back in Codex: once Codex has unarchived the thread it refused the call for, the call
// is made again. Fails with the call's failure; agent_not_found when the agent went meanwhile.
QCoro::Task<platform::json::object> callOnAgentThread(SessionService& service, std::string agentId,
                                                      std::string method,
                                                      platform::json::object params);

} // namespace tolvane::session
