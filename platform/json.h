#pragma once

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

namespace json = boost::json;

// Compact JSON in insertion order. Doubles print as the phone's runtime prints them: the shortest
// text that reads back to the same value, integral values with ".0", exponent form only below
// 1e-6 or from 1e21 ("1e-7", "1e+21"). Throws std::domain_error for NaN and infinities.
std::string dumpJson(const json::value& value);
std::string dumpJson(const json::object& object);

// The same, appended to `out`: for writers that lay out a large document piece by piece.
void appendJson(std::string& out, const json::value& value);
void appendJson(std::string& out, const json::object& object);
// `text` as a quoted, escaped JSON string, appended to `out`.
void appendJsonString(std::string& out, std::string_view text);
// A length that the text appendJson writes for `object` reaches at least, found in one walk
// without writing: room to reserve before a large message is written, so that it is not moved
// as it grows.
std::size_t jsonMinimumLength(const json::object& object);

struct JsonLimits {
    std::size_t maxBytes = 33'554'432;
    std::size_t maxDepth = 64;
};

class JsonParseError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses untrusted text: rejects more than `limits.maxBytes` bytes before parsing, nesting deeper
// than `limits.maxDepth`, malformed UTF-8, comments, trailing commas, trailing text and numbers
// beyond the double range (they would read as infinities). Throws JsonParseError. The value's
// memory comes from `storage`, which must outlive it.
json::value parseJson(std::string_view text, const JsonLimits& limits = {},
                      json::storage_ptr storage = {});

// The same, and the value must be an object.
json::object parseJsonObject(std::string_view text, const JsonLimits& limits = {});

// Small readers for untrusted objects: none when the key is missing or of another type.
const json::string* jsonString(const json::object& object, std::string_view key);
const json::object* jsonObject(const json::object& object, std::string_view key);
const json::array* jsonArray(const json::object& object, std::string_view key);
// An integer that fits int64; a number written with a fraction or exponent is not one.
std::optional<std::int64_t> jsonInteger(const json::object& object, std::string_view key);
// Any number, integers included.
std::optional<double> jsonNumber(const json::object& object, std::string_view key);
std::optional<bool> jsonBool(const json::object& object, std::string_view key);
// The member's value of any type, null when the key is missing.
json::value jsonValue(const json::object& object, std::string_view key);
// Whether a looked-up value is missing (null pointer) or JSON null.
bool isAbsentOrNull(const json::value* value);
// Whether `key` is there with a value other than null.
bool hasValue(const json::object& object, std::string_view key);
// A value as text: text itself, anything else as compact JSON, missing as "null".
std::string asText(const json::value* value);

// Sets `key` to `value`, in place when the key is there: the object's own operator[] first grows
// its table for one more member, which reallocates every object just parsed.
void setMember(json::object& object, std::string_view key, json::value value);

} // namespace platform
