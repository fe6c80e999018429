#pragma once

#include "platform/async/completion.h"
#include "platform/async/detach.h"
#include "platform/json.h"
#include "tolvane/codex/codex_rpc_exception.h"
#include "tolvane/session/session_log.h"

#include <QDateTime>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::session {

// The value under `key` when it is non-empty text; otherwise fails with invalid_request.
std::string requiredString(const platform::json::object& message, std::string_view key);

// The text elements of the list under `key`; absent or null is empty, any other kind fails with
// an error that carries no code.
std::vector<std::string> textEntries(const platform::json::object& message, std::string_view key);

// A version-4 UUID in lower-case hex (agent ids, epochs).
std::string newId();

// The current time in UTC: YYYY-MM-DDTHH:MM:SS.mmmZ, with three more digits (microseconds)
// before the Z when they are not zero.
std::string now();
std::string isoText(const QDateTime& time, int microseconds = 0);

// A timestamp turned into the text form of `now`, or null: ISO-8601 text (local time without a
// zone), or a finite number of seconds (below 1e11) or milliseconds.
platform::json::value iso(const platform::json::value& timestamp);

// Whether Codex refused a call on an agent's thread because it no longer knows the thread. Codex
// writes a thread down only with its first turn, so a restart forgets a thread that no message of
// this system ever reached and that is no fork (a fork begins with history). Only a refusal
// counts: a call Codex could not answer says nothing of the thread.
bool codexForgotThread(const codex::CodexRpcException& error, const platform::json::object& record);

// Sets back the members that a change took from `before` to `after`, each only while it still
// holds what the change left: what others changed since stays.
void restoreMembers(platform::json::object& record, const platform::json::object& before,
                    const platform::json::object& after);

} // namespace tolvane::session
