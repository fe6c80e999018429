// The turn engine's shared memories: final turn states and the attention sent for them.
#include "tolvane/session/turn_engine.h"

#include "platform/text.h"
#include "tolvane/session/session_helpers.h"
#include "tolvane/session/session_service.h"
#include "tolvane/session/turn_engine_json.h"

namespace tolvane::session {

namespace turn_detail {

// Goes through QString so that Unicode space such as the ideographic space U+3000 is removed too;
// white space inside the text stays.
std::string trimmed(std::string_view text) {
    return platform::toUtf8(platform::toQString(text).trimmed());
}

bool isBlank(std::string_view text) {
    return platform::toQString(text).trimmed().isEmpty();
}

} // namespace turn_detail

using Map = platform::json::object;

namespace {

constexpr std::size_t maxRememberedTurns = 256;

Map attentionPayload(const std::string& agentId, const std::string& reason) {
    return {{"agentId", agentId}, {"reason", reason}, {"timestamp", now()}};
}

// Keeps `order` in step with the ids `contains` still knows, and drops the oldest ids while
// more than the bound remain.
template <typename Contains, typename Erase>
void bound(std::deque<std::string>& order, Contains contains, Erase erase, std::size_t size) {
    // Stale ids must go first: erasing one removes nothing from the memory but would still lower
    // `size`, so the loop could stop with the memory over the bound. With 257 live ids the loop
    // runs once, erases the oldest and leaves 256.
    std::erase_if(order, [&](const std::string& id) { return !contains(id); });
    while (size > maxRememberedTurns && !order.empty()) {
        erase(order.front());
        order.pop_front();
        --size;
    }
}

} // namespace

TurnEngine::TurnEngine(SessionService& service)
    : m_service(service) {}

TurnEngine::~TurnEngine() = default;

void TurnEngine::rememberTerminalTurn(const std::string& agentId, const std::string& turnId,
                                      const std::string& status) {
    auto& turns = m_service.live().terminalTurns[agentId];
    auto& order = m_terminalOrder[agentId];
    if (turns.empty())
        order.clear(); // the memory was dropped (close, deletion): its order is stale
    // Read before the assignment below, which would make any turn look known. A known turn takes
    // the new status without a second entry in the order.
    const bool known = turns.contains(turnId);
    turns[turnId] = status;
    if (known)
        return; // an existing turn keeps its place
    order.push_back(turnId);
    bound(
        order, [&](const std::string& id) { return turns.contains(id); },
        [&](const std::string& id) { turns.erase(id); }, turns.size());
}

// The set's insert tells whether the turn is new, so repeated calls send one attention while the
// id is remembered. Only "failed" gives "error"; an interrupted turn counts as "finished".
void TurnEngine::terminalAttention(const std::string& agentId, const std::string& turnId,
                                   const std::string& status) {
    auto& sent = m_service.live().attentionSent[agentId];
    auto& order = m_attentionOrder[agentId];
    if (sent.empty())
        order.clear();
    if (!sent.insert(turnId).second)
        return;
    order.push_back(turnId);
    bound(
        order, [&](const std::string& id) { return sent.contains(id); },
        [&](const std::string& id) { sent.erase(id); }, sent.size());
    attention(agentId, status == "failed" ? "error" : "finished");
}

// Changes the record in place and sends the attention, but does not announce the change or keep
// the final status: `onTurnCompleted` calls `rememberTerminalTurn` first, and its true result gets
// the change announced.
void TurnEngine::endTurn(Map& record, const std::string& agentId, const std::string& turnId,
                         const std::string& status) {
    platform::setMember(record, "status", status == "failed" ? "error" : "idle");
    platform::setMember(record, "activeTurn", nullptr);
    terminalAttention(agentId, turnId, status);
}

void TurnEngine::attention(const std::string& agentId, const std::string& reason) {
    m_service.emitEvent("agent_attention_required", attentionPayload(agentId, reason));
}

} // namespace tolvane::session
