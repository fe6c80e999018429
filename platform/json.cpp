/*
 * Writes Boost.JSON values as compact text, parses text into them within limits, and reads single
 * members of an object by key. Writing walks the value recursively, each step appending to one
 * caller-owned string, so a nested value needs no string of its own. A parsed value is walked once
 * more for infinities before it is handed out, because the writer throws on them. The member
 * readers report a missing key or an unfitting type through an empty result instead of throwing.
 */
#include "platform/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace platform {

namespace {

// Per byte: 0 when it is copied as is, else the letter of its short escape, or 'u' for \u00XX.
constexpr std::array<char, 256> makeEscapes() {
    // All entries start at 0, so bytes from 0x80 up, the parts of multi-byte UTF-8 characters, are
    // copied unchanged.
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c)
        table[c] = 'u';
    // These must follow the loop: backspace, form feed, newline, return and tab lie below 0x20 and
    // replace the 'u' it has just set.
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
}

constexpr std::array<char, 256> kEscapes = makeEscapes();

// Whether any of eight bytes needs an escape: a control character, '"' or '\\'. Exact as a
// whole, though not as to which byte.
bool needsEscape(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    auto hasZero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    // Taking 0x20 from a smaller byte sets its high bit (0x1F becomes 0xFF), while `~word` drops
    // bytes that had that bit from the start. A borrow can wrongly mark the byte above, but only
    // when a lower byte really is below 0x20, so the yes or no stays right.
    const std::uint64_t below = (word - ones * 0x20) & ~word & highs;
    // The XOR turns each byte equal to the wanted character into zero, which reduces the search
    // for a character to the search for a zero byte.
    return (below | hasZero(word ^ (ones * '"')) | hasZero(word ^ (ones * '\\'))) != 0;
}

void appendString(std::string& out, std::string_view text) {
    // One growth for the whole text, whatever it holds; escapes grow it further.
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    const char* p = text.data();
    const char* const end = p + text.size();
    // `run` is the start of the plain bytes not yet copied. They are written in one append when an
    // escape interrupts them or the text ends.
    const char* run = p;
    while (p != end) {
        // Long runs of plain text (base64 above all) are passed over eight bytes at a time.
        if (end - p >= 8) {
            std::uint64_t word;
            // Copied rather than read through a cast pointer, since `p` may stand at any
            // alignment.
            std::memcpy(&word, p, sizeof word);
            if (!needsEscape(word)) {
                p += 8;
                continue;
            }
        }
        // Reached when the next eight bytes hold something to escape, or when fewer than eight are
        // left. At most eight bytes are handled singly, then the loop tries whole words again.
        for (const char* const stop = p + std::min<std::ptrdiff_t>(8, end - p); p != stop; ++p) {
            const char escape = kEscapes[static_cast<unsigned char>(*p)];
            if (escape == 0)
                continue;
            out.append(run, p);
            // The next run starts behind the escaped byte, which is itself never copied.
            run = p + 1;
            out.push_back('\\');
            out.push_back(escape);
            if (escape == 'u') {
                static constexpr char hex[] = "0123456789abcdef";
                const auto c = static_cast<unsigned char>(*p);
                out.append("00");
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
            }
        }
    }
    out.append(run, end);
    out.push_back('"');
}

template <typename Integer> void appendInteger(std::string& out, Integer value) {
    // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot run
    // out of room.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// The phone's runtime prints a double with the shortest digits that read back to it, laid out as
// ECMAScript's Number::toString does, and adds ".0" to integral values in plain notation.
void appendDouble(std::string& out, double value) {
    if (!std::isfinite(value))
        throw std::domain_error("JSON cannot represent NaN or infinity");
    if (value == 0) {
        // Minus zero equals 0 in the comparison above; only its sign bit tells the two apart.
        out.append(std::signbit(value) ? "-0.0" : "0.0");
        return;
    }
    char buffer[40];
    // Without a precision argument, to_chars gives the fewest digits that read back to the same
    // double. Only the layout is left to do below.
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    // The scientific form is [-]d[.ddd]e(+|-)xx.
    const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e = scientific.find('e');
    std::string_view mantissa = scientific.substr(0, e);
    if (mantissa.front() == '-') {
        // The sign goes out first, so that the layouts below deal with digits alone.
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    char digits[24];
    int k = 0;
    // Dropping the point leaves `k` bare digits: 1.25e+01 gives "125" with k = 3.
    for (const char c : mantissa) {
        if (c != '.')
            digits[k++] = c;
    }
    // The buffer is not NUL-terminated: read the exponent within its bounds.
    std::string_view exponentText = scientific.substr(e + 1);
    const bool negativeExponent = exponentText.front() == '-';
    // from_chars does not accept a leading plus, so the sign is taken off here and applied
    // afterwards.
    if (exponentText.front() == '-' || exponentText.front() == '+')
        exponentText.remove_prefix(1);
    int exponent = 0;
    std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
    if (negativeExponent)
        exponent = -exponent;
    // value = 0.digits × 10^n
    const int n = exponent + 1;
    // Integral values: 1500 arrives as 1.5e+03, so the digits are "15", k = 2 and n = 4. Two zeros
    // fill the gap and the result is "1500.0". With 1e21, n is 22 and the exponent form below
    // takes over.
    if (k <= n && n <= 21) {
        out.append(digits, static_cast<std::size_t>(k));
        out.append(static_cast<std::size_t>(n - k), '0');
        out.append(".0");
    } else if (0 < n && n <= 21) {
        // The point falls inside the digits: 12.5 has the digits "125" and n = 2, giving "12", the
        // point and "5".
        out.append(digits, static_cast<std::size_t>(n));
        out.push_back('.');
        out.append(digits + n, static_cast<std::size_t>(k - n));
    } else if (-6 < n && n <= 0) {
        // Values below 1: 0.00015 is 1.5e-04, so n = -3 and three zeros precede "15". The smallest
        // power of ten written this way is 1e-6, where n = -5.
        out.append("0.");
        out.append(static_cast<std::size_t>(-n), '0');
        out.append(digits, static_cast<std::size_t>(k));
    } else {
        // The first digit stands before the point, and a lone digit gets no point at all. The
        // exponent carries its sign but no leading zeros: 1.5e-07 becomes "1.5e-7".
        out.push_back(digits[0]);
        if (k > 1) {
            out.push_back('.');
            out.append(digits + 1, static_cast<std::size_t>(k - 1));
        }
        out.push_back('e');
        out.push_back(exponent < 0 ? '-' : '+');
        appendInteger(out, std::abs(exponent));
    }
}

// A close upper guess of the output size, so that the text is written into one allocation in the
// usual case of few escapes.
std::size_t estimateSize(const json::value& value) {
    // Escapes are not counted. Each array item adds one for its comma, each member four for two
    // quotes, a colon and a comma; the comma too many after the last one does no harm in an
    // estimate.
    switch (value.kind()) {
    case json::kind::null:
        return 4;
    case json::kind::bool_:
        return 5;
    case json::kind::int64:
    case json::kind::uint64:
        return 20;
    case json::kind::double_:
        return 24;
    case json::kind::string:
        return value.get_string().size() + 2;
    case json::kind::array: {
        std::size_t size = 2;
        for (const auto& item : value.get_array())
            size += estimateSize(item) + 1;
        return size;
    }
    case json::kind::object: {
        std::size_t size = 2;
        for (const auto& member : value.get_object())
            size += member.key().size() + 4 + estimateSize(member.value());
        return size;
    }
    }
    return 0;
}

// Declared ahead because objects and values write each other in turn.
void append(std::string& out, const json::value& value);

// Members come out in the order the object iterates them. The call depth grows with the nesting of
// the value.
void appendObject(std::string& out, const json::object& object) {
    out.push_back('{');
    bool first = true;
    for (const auto& member : object) {
        if (!first)
            out.push_back(',');
        first = false;
        appendString(out, member.key());
        out.push_back(':');
        append(out, member.value());
    }
    out.push_back('}');
}

void append(std::string& out, const json::value& value) {
    switch (value.kind()) {
    case json::kind::null:
        out.append("null");
        return;
    case json::kind::bool_:
        out.append(value.get_bool() ? "true" : "false");
        return;
    case json::kind::int64:
        appendInteger(out, value.get_int64());
        return;
    case json::kind::uint64:
        appendInteger(out, value.get_uint64());
        return;
    case json::kind::double_:
        appendDouble(out, value.get_double());
        return;
    case json::kind::string:
        appendString(out, value.get_string());
        return;
    case json::kind::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& item : value.get_array()) {
            if (!first)
                out.push_back(',');
            first = false;
            append(out, item);
        }
        out.push_back(']');
        return;
    }
    case json::kind::object:
        appendObject(out, value.get_object());
        return;
    }
}

// Numbers beyond the double range parse as infinities, which no JSON text can carry back out.
bool allFinite(const json::value& value) {
    // Stops at the first number that is not finite; only doubles can fail, and containers pass
    // when everything inside them does.
    switch (value.kind()) {
    case json::kind::double_:
        return std::isfinite(value.get_double());
    case json::kind::array:
        for (const auto& item : value.get_array()) {
            if (!allFinite(item))
                return false;
        }
        return true;
    case json::kind::object:
        for (const auto& member : value.get_object()) {
            if (!allFinite(member.value()))
                return false;
        }
        return true;
    default:
        return true;
    }
}

} // namespace

// Adds to what `out` already holds. When a NaN or infinity makes the writing throw, the text
// written before it stays in `out`.
void appendJson(std::string& out, const json::value& value) {
    append(out, value);
}

void appendJson(std::string& out, const json::object& object) {
    appendObject(out, object);
}

namespace {

std::size_t minimumLength(const json::value& value);

std::size_t objectMinimumLength(const json::object& object) {
    // Two braces and one comma fewer than there are members; the empty case is kept apart because
    // 0 - 1 would wrap around. Each member then adds two quotes and a colon: {"a":1} counts 2 + 0
    // + (1 + 3 + 1) = 7, its exact length.
    std::size_t length = 2 + (object.empty() ? 0 : object.size() - 1);
    for (const auto& member : object)
        length += member.key().size() + 3 + minimumLength(member.value());
    return length;
}

std::size_t digits(std::uint64_t number) {
    // Starts at one, so that 0 counts as a single digit.
    std::size_t count = 1;
    while (number >= 10) {
        number /= 10;
        ++count;
    }
    return count;
}

// Strings as if nothing in them were escaped, integers exactly, every double as one digit.
std::size_t minimumLength(const json::value& value) {
    switch (value.kind()) {
    case json::kind::object:
        return objectMinimumLength(value.get_object());
    case json::kind::array: {
        const json::array& items = value.get_array();
        std::size_t length = 2 + (items.empty() ? 0 : items.size() - 1);
        for (const json::value& item : items)
            length += minimumLength(item);
        return length;
    }
    case json::kind::string:
        return value.get_string().size() + 2;
    case json::kind::bool_:
        return value.get_bool() ? 4 : 5;
    case json::kind::null:
        return 4;
    case json::kind::int64: {
        // Negated as an unsigned number, because the smallest int64 has no positive counterpart.
        // Its magnitude 9223372036854775808 has 19 digits, and the minus sign makes 20.
        const std::int64_t number = value.get_int64();
        return (number < 0 ? 1 : 0) + digits(number < 0 ? 0 - static_cast<std::uint64_t>(number)
                                                        : static_cast<std::uint64_t>(number));
    }
    case json::kind::uint64:
        return digits(value.get_uint64());
    default:
        // Doubles end up here. The shortest written one, such as "0.0", takes three characters, so
        // the total stays a lower bound.
        return 1;
    }
}

} // namespace

std::size_t jsonMinimumLength(const json::object& object) {
    return objectMinimumLength(object);
}

void appendJsonString(std::string& out, std::string_view text) {
    appendString(out, text);
}

std::string dumpJson(const json::value& value) {
    std::string out;
    const std::size_t estimate = estimateSize(value);
    // The sixteenth on top leaves some room for escapes, which the estimate leaves out; beyond
    // that the string simply grows.
    out.reserve(estimate + estimate / 16);
    append(out, value);
    return out;
}

std::string dumpJson(const json::object& object) {
    std::string out;
    // A fixed start instead of the measuring walk that the overload for values makes.
    out.reserve(1024);
    appendObject(out, object);
    return out;
}

json::value parseJson(std::string_view text, const JsonLimits& limits, json::storage_ptr storage) {
    // Checked first, so that an oversized text costs no parsing and no memory for its values.
    if (text.size() > limits.maxBytes) {
        throw JsonParseError("JSON text of " + std::to_string(text.size()) +
                             " bytes exceeds the limit of " + std::to_string(limits.maxBytes));
    }
    json::parse_options options;
    options.max_depth = limits.maxDepth;
    options.allow_comments = false;
    options.allow_trailing_commas = false;
    options.allow_invalid_utf8 = false;
    json::error_code error;
    // This overload reports malformed text through `error`, which is turned into a JsonParseError
    // so that callers have one type to catch.
    json::value value = json::parse(text, error, std::move(storage), options);
    if (error)
        throw JsonParseError("invalid JSON: " + error.message());
    // A number such as 1e999 is valid grammar and sets no error, so it takes a look at the
    // finished value to refuse it.
    if (!allFinite(value))
        throw JsonParseError("invalid JSON: number out of range");
    return value;
}

json::object parseJsonObject(std::string_view text, const JsonLimits& limits) {
    json::value value = parseJson(text, limits);
    if (!value.is_object())
        throw JsonParseError("invalid JSON: expected an object");
    // Moved out of the local value, which saves a deep copy of the tree.
    return std::move(value.get_object());
}

bool isAbsentOrNull(const json::value* value) {
    return !value || value->is_null();
}

bool hasValue(const json::object& object, std::string_view key) {
    return !isAbsentOrNull(object.if_contains(key));
}

// A missing value, a JSON null and the string "null" all give the same text, so the result cannot
// tell them apart. Strings come back without quotes or escapes.
std::string asText(const json::value* value) {
    if (!value)
        return "null";
    if (value->is_string())
        return std::string(value->get_string());
    return dumpJson(*value);
}

// The pointer leads into `object` and owns nothing: it must not be used after the object is gone
// or the member replaced. The same holds for the object and array readers below.
const json::string* jsonString(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value ? value->if_string() : nullptr;
}

const json::object* jsonObject(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value ? value->if_object() : nullptr;
}

const json::array* jsonArray(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value ? value->if_array() : nullptr;
}

std::optional<std::int64_t> jsonInteger(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    if (!value)
        return std::nullopt;
    if (const auto* integer = value->if_int64())
        return *integer;
    if (const auto* unsignedInteger = value->if_uint64()) {
        // Integers can be held as unsigned, and those up to 9223372036854775807 still convert
        // exactly. One more, and the result is none rather than a negative number.
        if (*unsignedInteger <=
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(*unsignedInteger);
    }
    return std::nullopt;
}

std::optional<double> jsonNumber(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    if (!value)
        return std::nullopt;
    if (const auto* number = value->if_double())
        return *number;
    // Integers beyond 2^53 may be rounded here: 9007199254740993 becomes 9007199254740992. Use
    // jsonInteger where each digit counts.
    if (const auto* integer = value->if_int64())
        return static_cast<double>(*integer);
    if (const auto* unsignedInteger = value->if_uint64())
        return static_cast<double>(*unsignedInteger);
    return std::nullopt;
}

void setMember(json::object& object, std::string_view key, json::value value) {
    // An existing member keeps its place in the order, and thus in the written text; a new one
    // goes to the end.
    if (json::value* present = object.if_contains(key))
        *present = std::move(value);
    else
        object.emplace(key, std::move(value));
}

std::optional<bool> jsonBool(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    if (!value)
        return std::nullopt;
    // A stored false is a value of its own, distinct from none, so test the optional before its
    // content.
    if (const auto* flag = value->if_bool())
        return *flag;
    return std::nullopt;
}

json::value jsonValue(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    // Returns a copy, so the result stays valid whatever happens to `object`, at the price of
    // copying a whole subtree. A missing key and a stored null look alike.
    return value ? *value : json::value(nullptr);
}

} // namespace platform
