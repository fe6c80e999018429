#pragma once

#include "platform/errors.h"

#include <string>

namespace tolvane::extensions {

// A failure of the runtime extensions whose code reaches the phone unchanged in an `rpc_error`
// ("attachment_forbidden", "image_path_forbidden", "image_too_large", "image_changed",
// "invalid_image", ...).
class ExtensionException : public platform::CodedError {
public:
    explicit ExtensionException(std::string code, const std::string& message = {});
};

} // namespace tolvane::extensions
