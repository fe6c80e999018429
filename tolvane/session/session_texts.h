#pragma once

// Texts of the session service that phones and people see, each typed once.
namespace tolvane::session::texts {

// The title of an agent nobody named yet.
inline constexpr const char* newSessionTitle = "新会话";
// The title of a Codex session found without one.
inline constexpr const char* codexSessionTitle = "Codex 会话";

} // namespace tolvane::session::texts
