#pragma once

#include "platform/json.h"

#include <memory>

namespace tolvane::session {

// A Codex thread read whole. Every caller of one read shares it and only looks at it: threads
// grow to megabytes, and a copy for each caller would hold one many times over.
using SharedThread = std::shared_ptr<const platform::json::object>;

} // namespace tolvane::session
