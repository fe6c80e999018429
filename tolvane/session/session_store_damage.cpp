/*
 * Finds why a text is refused as JSON by testing causes in a fixed order and returning at the
 * first that fits. Byte-level faults and the empty text come first; then a stream parser reads the
 * text again, and its error code and consumed count give the fault and its offset. positionOf
 * turns that offset into a place.
 */
#include "tolvane/session/session_store_damage.h"

#include "platform/text.h"

#include <boost/json/stream_parser.hpp>

#include <optional>

namespace tolvane::session {

namespace json = boost::json;

namespace {

std::string positionOf(std::string_view bytes, std::size_t offset) {
    std::size_t line = 1;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < offset && i < bytes.size(); ++i) {
        if (bytes[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1) +
           " (byte " + std::to_string(offset) + ")";
}

} // namespace

std::string describeJsonDamage(std::string_view bytes, std::size_t maxDepth) {
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return "a byte-order mark at " + positionOf(bytes, 0);
    if (auto invalid = platform::firstInvalidUtf8(bytes))
        return "invalid UTF-8 at " + positionOf(bytes, *invalid);
    if (bytes.empty())
        return "no JSON value: the file is empty";

    json::parse_options options;
    options.max_depth = maxDepth;
    json::stream_parser parser(json::storage_ptr(), options);
    json::error_code error;
    const std::size_t consumed = parser.write_some(bytes.data(), bytes.size(), error);
    if (error == json::error::too_deep)
        return "nesting deeper than " + std::to_string(maxDepth) + " levels at " +
               positionOf(bytes, consumed);
    if (error)
        return error.message() + " at " + positionOf(bytes, consumed);
    if (consumed < bytes.size())
        return "text after the JSON value at " + positionOf(bytes, consumed);
    // write_some accepts an unfinished value such as [1, since more could follow; only finish
    // reports it.
    parser.finish(error);
    if (error)
        return "the JSON text ends early, at " + positionOf(bytes, bytes.size());
    return "a number out of range";
}

} // namespace tolvane::session
