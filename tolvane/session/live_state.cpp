#include "tolvane/session/live_state.h"

#include <algorithm>
#include <stdexcept>

namespace tolvane::session {

LiveItems::LiveItems(const LiveItems& other) {
    for (const auto& [id, item] : other)
        emplace(id, item);
}

LiveItems& LiveItems::operator=(const LiveItems& other) {
    if (this != &other) {
        LiveItems copy(other);
        *this = std::move(copy);
    }
    return *this;
}

std::pair<LiveItems::iterator, bool> LiveItems::emplace(const std::string& id, Map item) {
    if (auto found = m_index.find(id); found != m_index.end())
        return {found->second, false};
    m_items.emplace_back(id, std::move(item));
    auto last = std::prev(m_items.end());
    m_index.emplace(last->first, last);
    return {last, true};
}

LiveItems::iterator LiveItems::find(std::string_view id) {
    auto found = m_index.find(id);
    return found == m_index.end() ? m_items.end() : found->second;
}

LiveItems::const_iterator LiveItems::find(std::string_view id) const {
    auto found = m_index.find(id);
    return found == m_index.end() ? m_items.end() : const_iterator(found->second);
}

const LiveItems::Map& LiveItems::at(std::string_view id) const {
    auto found = m_index.find(id);
    if (found == m_index.end())
        throw std::out_of_range("no live item with that id");
    return found->second->second;
}

LiveItems::iterator LiveItems::erase(iterator item) {
    m_index.erase(std::string_view(item->first));
    return m_items.erase(item);
}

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
    for (auto entry = itemTurns.lower_bound(prefix);
         entry != itemTurns.end() && entry->first.starts_with(prefix);)
        entry = itemTurns.erase(entry);
    for (auto entry = completedLiveKeys.lower_bound(prefix);
         entry != completedLiveKeys.end() && entry->starts_with(prefix);)
        entry = completedLiveKeys.erase(entry);
}

} // namespace tolvane::session
