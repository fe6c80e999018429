#pragma once

#include "marquell/velmora_error.h"
#include "platform/json.h"
#include "tolvane/session/runtime_exception.h"

#include <string>
#include <string_view>
#include <utility>

// Small pieces shared by the files of the history reader.
namespace tolvane::session::history_support {

namespace json = platform::json;

inline constexpr std::string_view nativePrefix = "codex-local:";

// Runs `action`, passing a history rule's RelayException on as a RuntimeException with the
// same code.
template <typename Action> auto relayed(Action&& action) -> decltype(action()) {
    try {
        return std::forward<Action>(action)();
    } catch (const marquell::RelayException& error) {
        throw RuntimeException(error.code());
    }
}

inline bool isTrue(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value && value->is_bool() && value->get_bool();
}

inline bool isFalse(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value && value->is_bool() && !value->get_bool();
}

// The value under `key`, or null.
inline json::value valueOr(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value ? *value : json::value(nullptr);
}

// The agent record's thread handle, or none.
inline const json::string* threadHandle(const json::object& record) {
    const json::object* persistence = platform::jsonObject(record, "persistence");
    return persistence ? platform::jsonString(*persistence, "nativeHandle") : nullptr;
}

} // namespace tolvane::session::history_support
