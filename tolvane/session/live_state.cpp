/*
 * Drops what the running service remembers of one agent: direct erases where the agent id is the
 * whole key, range erases where it only begins a composite key.
 */
#include "tolvane/session/live_state.h"

#include <algorithm>
#include <stdexcept>

namespace tolvane::session {

void LiveState::forgetAgent(const std::string& agentId) {
    const std::string prefix = agentId + ":";
    resumedAgents.erase(agentId);
    liveItems.erase(agentId);
    sequenceNumbers.erase(agentId);
    terminalTurns.erase(agentId);
    attentionSent.erase(agentId);
    workspacePolicies.erase(agentId);
    recoveries.erase(agentId);
    lastTitleRefresh.erase(agentId);
    std::erase(titleQueue, agentId);
    // The colon ends the prefix, so "a1:" matches "a1:x" but not "a12:x", and sorted keys put the
    // matches in one run.
    for (auto entry = itemTurns.lower_bound(prefix);
         entry != itemTurns.end() && entry->first.starts_with(prefix);)
        entry = itemTurns.erase(entry);
    for (auto entry = completedLiveKeys.lower_bound(prefix);
         entry != completedLiveKeys.end() && entry->starts_with(prefix);)
        entry = completedLiveKeys.erase(entry);
}

} // namespace tolvane::session
