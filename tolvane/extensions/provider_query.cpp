#include "tolvane/extensions/provider_query.h"

#include "platform/text.h"

#include <string_view>

namespace tolvane::extensions {

platform::json::object readProviderQuery(const platform::json::object& message, std::size_t limit) {
    const platform::json::string* query = platform::jsonString(message, "query");
    if (!query)
        throw QueryFormatError();
    const std::string_view text(query->data(), query->size());
    // Every UTF-16 unit takes at least one byte: a text of at most `limit` bytes needs no count.
    if (text.size() > limit && platform::utf16Length(text) > limit)
        throw QueryFormatError();
    try {
        return platform::parseJsonObject(text, platform::JsonLimits{.maxBytes = text.size()});
    } catch (const platform::JsonParseError&) {
        throw QueryFormatError();
    }
}

} // namespace tolvane::extensions
