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

} // namespace tolvane::session::history_support
