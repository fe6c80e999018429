/*
 * Passes code and message to the CodedError base, adding no state.
 */
#include "tolvane/extensions/extension_exception.h"

namespace tolvane::extensions {

ExtensionException::ExtensionException(std::string code, const std::string& message)
    : platform::CodedError(std::move(code), message) {}

} // namespace tolvane::extensions
