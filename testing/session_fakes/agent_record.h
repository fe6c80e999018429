#pragma once

#include "platform/json.h"

#include <string>

namespace testing_support {

// A stored agent record as a creation makes it, bound to `threadId`, for tests that need an
// agent without going through creation. Keys in the order of a new record.
platform::json::object
agentRecord(const std::string& id, const std::string& threadId, const std::string& cwd,
            const std::string& projectId = "project:000000000000000000000000");

} // namespace testing_support
