#pragma once

#include "platform/json.h"

#include <cstddef>
#include <stdexcept>

namespace tolvane::extensions {

// A provider request whose `query` cannot be read. Its providers answer their failure reply, so
// it carries no code and no text.
class QueryFormatError : public std::runtime_error {
public:
    QueryFormatError()
        : std::runtime_error(std::string()) {}
};

// The request's query: `message.query` must be text of at most `limit` UTF-16 code units that
// parses as JSON to an object. Throws QueryFormatError otherwise.
platform::json::object readProviderQuery(const platform::json::object& message, std::size_t limit);

} // namespace tolvane::extensions
