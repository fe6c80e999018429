#pragma once

#include "platform/json.h"

#include <optional>
#include <string>
#include <string_view>

// Small JSON readers and payloads shared by the turn engine's files.
namespace tolvane::session::turn_detail {

namespace json = platform::json;
using Map = json::object;

// The method of the service's own pending requests for asynchronous questions.
inline constexpr std::string_view asyncQuestionMethod = "runtime/asyncQuestion";

inline bool isFinal(std::string_view status) {
    return status == "completed" || status == "failed" || status == "interrupted";
}

inline Map activeTurnOf(const std::string& turnId) {
    return {{"turnId", turnId}};
}

// The payload of "agent_permission_resolved".
inline Map resolvedPayload(const std::string& agentId, const std::string& requestId) {
    return {{"agentId", agentId}, {"requestId", requestId}};
}

using platform::asText;

inline std::optional<std::string> textOf(const Map& map, std::string_view key) {
    if (const json::string* text = platform::jsonString(map, key))
        return std::string(*text);
    return std::nullopt;
}

// The record's `activeTurn.turnId` when it is text.
inline std::optional<std::string> activeTurnId(const Map& record) {
    const json::object* active = platform::jsonObject(record, "activeTurn");
    if (!active)
        return std::nullopt;
    return textOf(*active, "turnId");
}

// Whether the text is empty once Unicode white space is trimmed.
bool isBlank(std::string_view text);
std::string trimmed(std::string_view text);

// Removes every record with this id from the agent's pending permissions; whether one was there.
inline bool removeRecord(Map& record, const std::string& requestId) {
    json::value* pending = record.if_contains("pendingPermissions");
    if (!pending || !pending->is_array())
        return false;
    auto& list = pending->get_array();
    const std::size_t before = list.size();
    for (auto entry = list.begin(); entry != list.end();) {
        const json::string* id =
            entry->is_object() ? platform::jsonString(entry->get_object(), "id") : nullptr;
        if (id && *id == requestId)
            entry = list.erase(entry);
        else
            ++entry;
    }
    return list.size() != before;
}

} // namespace tolvane::session::turn_detail
