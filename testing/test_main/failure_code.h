#pragma once

#include "platform/errors.h"

#include <exception>
#include <functional>
#include <string>

namespace testing_support {

// The code of the coded error `action` throws; "no code" for another failure, "no failure" when
// it returns.
inline std::string failureCode(const std::function<void()>& action) {
    try {
        action();
    } catch (const platform::CodedError& error) {
        return error.code();
    } catch (const std::exception&) {
        return "no code";
    }
    return "no failure";
}

} // namespace testing_support
