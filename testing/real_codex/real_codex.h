#pragma once

#include "testing/model_server/codex_home.h"
#include "tolvane/codex/process_codex_rpc.h"

#include <QString>

namespace testing_support {

// Options of a ProcessCodexRpc over the Codex CLI that the set-up installed under
// `sourceDir`/.deps: found through its npm link on PATH, as on a user's machine, in `home`, with
// none of the machine user's credentials, and with limits generous enough for several Codex
// processes starting at once while a suite runs.
tolvane::codex::ProcessCodexRpcOptions realCodexOptions(const QString& sourceDir,
                                                        const CodexHome& home);

} // namespace testing_support
