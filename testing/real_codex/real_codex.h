#pragma once

#include "platform/json.h"
#include "testing/model_server/codex_home.h"
#include "tolvane/codex/process_codex_rpc.h"

#include <QProcessEnvironment>
#include <QString>

#include <string>

namespace testing_support {

// The environment of `home` with the Codex CLI that the set-up installed under `sourceDir`/.deps
// first on PATH, through its npm link, as on a user's machine.
QProcessEnvironment realCodexEnvironment(const QString& sourceDir, const CodexHome& home);

// The native Codex executable of the npm package under `sourceDir`/.deps (not its script link).
QString realCodexExecutable(const QString& sourceDir);

// Options of a SharedCodexRpc that reaches that executable as the configured one (the shared
// client's walk looks for nothing else), with a time-out roomier than production's 3 seconds
// for a machine that runs several suites at once.
tolvane::codex::ProcessCodexRpcOptions realSharedCodexOptions(const QString& sourceDir,
                                                              const CodexHome& home);

// Options of a ProcessCodexRpc over that Codex CLI in that environment, with none of the machine
// user's credentials, and with limits generous enough for several Codex
// processes starting at once while a suite runs.
tolvane::codex::ProcessCodexRpcOptions realCodexOptions(const QString& sourceDir,
                                                        const CodexHome& home);

// The parameters of a `thread/start` in `cwd` with Codex's own defaults for the rest.
platform::json::object threadStartParams(const QString& cwd);

// The parameters of a `turn/start` on `threadId` whose input is the one text `text`.
platform::json::object turnStartParams(const std::string& threadId, const std::string& text);

} // namespace testing_support
