#include "tolvane/session/session_store_damage.h"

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

// The offset of the first byte that does not begin or continue a well-formed UTF-8 sequence:
// overlong forms, surrogates and code points above U+10FFFF count as malformed.
std::optional<std::size_t> firstInvalidUtf8(std::string_view bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = data[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            if (lead == 0xF4)
                high = 0x8F;
        } else {
            return i;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if (i + k >= size)
                return i;
            const unsigned char next = data[i + k];
            const unsigned char min = k == 1 ? low : 0x80;
            const unsigned char max = k == 1 ? high : 0xBF;
            if (next < min || next > max)
                return i;
        }
        i += length;
    }
    return std::nullopt;
}

} // namespace

std::string describeJsonDamage(std::string_view bytes, std::size_t maxDepth) {
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return "a byte-order mark at " + positionOf(bytes, 0);
    if (auto invalid = firstInvalidUtf8(bytes))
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
    parser.finish(error);
    if (error)
        return "the JSON text ends early, at " + positionOf(bytes, bytes.size());
    return "a number out of range";
}

} // namespace tolvane::session
