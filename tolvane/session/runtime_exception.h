#pragma once

#include "platform/errors.h"

#include <string>

namespace tolvane::session {

// A failure of the session service whose code reaches the phone unchanged.
class RuntimeException : public platform::CodedError {
public:
    explicit RuntimeException(std::string code)
        : platform::CodedError(std::move(code)) {}
};

} // namespace tolvane::session
