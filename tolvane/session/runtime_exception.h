#pragma once

#include "platform/errors.h"

#include <string>

namespace tolvane::session {

// A failure of the session service whose code reaches the phone unchanged.
class RuntimeException : public platform::CodedError {
public:
    explicit RuntimeException(std::string code)
        : platform::CodedError(std::move(code)) {}
    // `message` stays on the desktop, in its log.
    RuntimeException(std::string code, const std::string& message)
        : platform::CodedError(std::move(code), message) {}
};

// A value of the wrong kind where a list or a map belongs (a request field, a stored record, a
// Codex reply): the phone hears the generic failure, `what` stays on the desktop.
inline RuntimeException malformedValue(const std::string& what) {
    return RuntimeException("remote_operation_failed", what);
}

} // namespace tolvane::session
