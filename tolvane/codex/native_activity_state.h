#pragma once

#include "platform/json.h"

#include <cstdint>
#include <map>
#include <string>

namespace tolvane::codex {

// Activity rows by conversation id, as the activity pipe observer keeps them.
using ActivityRows = std::map<std::string, platform::json::object>;

// What a state change left for the observer to do.
enum class StateChangeOutcome {
    done,          // applied, ignored, or the row removed: nothing more
    resynchronise, // the row was removed; announce the conversation again, forced
    wrongVersion,  // the row was removed; the message speaks another version of the states
};

// The state of the conversation `conversationId` (followed) changed as the broadcast `message`
// tells: applies its snapshot or patches to `rows`. New runs take their continuity from
// `continuityCounter`, which only grows.
StateChangeOutcome applyStateChange(ActivityRows& rows, const std::string& conversationId,
                                    const platform::json::object& message,
                                    std::int64_t& continuityCounter);

} // namespace tolvane::codex
