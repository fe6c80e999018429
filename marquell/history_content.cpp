/*
 * Turns threads and their items into history that fits fixed size limits, and serves the full text
 * of shortened items in chunks. boundedHistoryItem replaces a large or collapsed item by a summary
 * with a reference; parseHistoryContentQuery, findHistoryItem and historyContentReply later follow
 * that reference back to the text. nativeHistoryPage cuts a thread into pages from the newest
 * record backwards. ThreadListing gathers a thread from separate listings: the thread, then its
 * turns, then their items, then result. Bad input is refused by throwing a RelayException with a
 * code.
 */
#include "marquell/history_content.h"

#include "marquell/marquell_texts.h"
#include "marquell/thread_items.h"
#include "marquell/velmora_error.h"
#include "platform/base64.h"
#include "platform/hashes.h"
#include "platform/text.h"

#include <QString>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>

namespace marquell {

namespace {

using platform::dumpJson;

[[noreturn]] void fail(std::string_view code) {
    throw RelayException(std::string(code));
}

bool isNumber(const json::value& value) {
    return value.is_int64() || value.is_uint64() || value.is_double();
}

const json::string* stringAt(const json::object& object, std::string_view key) {
    return platform::jsonString(object, key);
}

const json::object* objectAt(const json::object& object, std::string_view key) {
    return platform::jsonObject(object, key);
}

// Present and not null, as a "??" chain of the phone's runtime reads it.
const json::value* presentAt(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value && !value->is_null() ? value : nullptr;
}

bool isOneOf(std::string_view text, std::initializer_list<std::string_view> choices) {
    for (const std::string_view choice : choices) {
        if (text == choice)
            return true;
    }
    return false;
}

// False for a missing key and for a value that is not a string, so callers need not check the type
// first.
bool stringIsOneOf(const json::object& object, std::string_view key,
                   std::initializer_list<std::string_view> choices) {
    const json::string* text = stringAt(object, key);
    return text && isOneOf(*text, choices);
}

void appendIndent(std::string& out, int depth) {
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// The layout of an indented JSON encoder with a two-space indent: one member or element per line,
// "key": value, and empty containers written as {} and [].
void appendIndented(std::string& out, const json::value& value, int depth) {
    if (value.is_object() && !value.get_object().empty()) {
        out.append("{\n");
        bool first = true;
        for (const auto& member : value.get_object()) {
            if (!first)
                out.append(",\n");
            first = false;
            appendIndent(out, depth + 1);
            // The key goes through the encoder as a string value, which adds the quotes and
            // escapes whatever the key holds.
            out.append(dumpJson(json::value(member.key())));
            out.append(": ");
            appendIndented(out, member.value(), depth + 1);
        }
        out.push_back('\n');
        appendIndent(out, depth);
        out.push_back('}');
        return;
    }
    if (value.is_array() && !value.get_array().empty()) {
        out.append("[\n");
        bool first = true;
        for (const auto& element : value.get_array()) {
            if (!first)
                out.append(",\n");
            first = false;
            appendIndent(out, depth + 1);
            appendIndented(out, element, depth + 1);
        }
        out.push_back('\n');
        appendIndent(out, depth);
        out.push_back(']');
        return;
    }
    out.append(dumpJson(value));
}

// The order here is the order in which the times appear in the result.
constexpr std::array<std::string_view, 8> kTimestampKeys = {
    "timestamp",   "createdAt",   "updatedAt",   "startedAt",
    "completedAt", "createdAtMs", "startedAtMs", "completedAtMs"};

// Copied before anything else and only when they are strings. Of these, just savedPath and name
// may be given up again when the item is too large.
constexpr std::array<std::string_view, 8> kIdentityKeys = {
    "id", "type", "messageId", "clientMessageId", "callId", "status", "name", "savedPath"};

// The order is a priority: each key is tried against the room the earlier ones left.
constexpr std::array<std::string_view, 15> kSummaryKeys = {
    "command",     "filePath", "query",        "url",      "branchName",
    "description", "label",    "subAgentType", "tool",     "server",
    "namespace",   "kind",     "agentPath",    "exitCode", "success"};

constexpr std::array<std::string_view, 11> kDetailKeys = {
    "type",        "command", "filePath",     "query",    "url", "branchName",
    "description", "label",   "subAgentType", "exitCode", "icon"};

// Used for both "arguments" and "action", which is why one meaning appears under several
// spellings.
constexpr std::array<std::string_view, 9> kArgumentKeys = {
    "type", "command", "cmd", "file_path", "filePath", "path", "query", "url", "description"};

// The kind may stand in the item's type, in its name, or in the type of the input inside its
// detail; one match is enough.
bool isInlineHistoryImage(const json::object& item) {
    const std::initializer_list<std::string_view> kinds = {"imageGeneration", "ImageGeneration",
                                                           "imageView", "ImageView"};
    if (stringIsOneOf(item, "type", kinds) || stringIsOneOf(item, "name", kinds))
        return true;
    const json::object* detail = objectAt(item, "detail");
    const json::object* input = detail ? objectAt(*detail, "input") : nullptr;
    return input && stringIsOneOf(*input, "type", kinds);
}

// Keeps the bounded item within its byte limit: every addition is measured and undone when it
// does not fit.
class BoundedItem {
public:
    explicit BoundedItem(json::object object)
        : m_object(std::move(object)) {}

    // Encodes the whole object again on each call, so the limit holds for the real encoded size,
    // with keys, quotes and escapes counted.
    bool fits() const { return dumpJson(m_object).size() <= history_limits::maxBoundedItemBytes; }

    json::object& object() { return m_object; }

    // The key must not be in the object yet: a value that does not fit is erased with its key, and
    // an earlier value would be lost with it. stable_erase keeps the order of the other members,
    // which a plain erase would not.
    void tryAdd(std::string_view key, json::value value) {
        m_object[key] = std::move(value);
        if (!fits())
            m_object.stable_erase(key);
    }

    // A nested map of summary values, added empty first; left out when nothing fits in it.
    void tryAddMap(std::string_view key, const json::object& source,
                   std::span<const std::string_view> keys) {
        // The empty map is measured first. If even that does not fit, no member could, and the
        // source is not looked at.
        tryAdd(key, json::object());
        if (!m_object.contains(key))
            return;
        for (const std::string_view member : keys) {
            const json::value* value = source.if_contains(member);
            if (!value)
                continue;
            std::optional<json::value> summary = historySummaryValue(*value);
            if (!summary)
                continue;
            // The map is looked up afresh each time instead of being held by reference. A member
            // that does not fit is taken out alone, so a shorter one after it still gets its
            // chance.
            m_object[key].as_object()[member] = std::move(*summary);
            if (!fits())
                m_object[key].as_object().stable_erase(member);
        }
        if (m_object[key].as_object().empty())
            m_object.stable_erase(key);
    }

private:
    json::object m_object;
};

// The summary line's source: the first present value of the item's own fields and of what the
// bounded item kept.
std::optional<json::value> contentSummarySource(const json::object& item,
                                                const json::object& bounded) {
    const auto firstOf = [](const json::object* object,
                            std::initializer_list<std::string_view> keys) -> const json::value* {
        if (!object)
            return nullptr;
        for (const std::string_view key : keys) {
            if (const json::value* value = presentAt(*object, key))
                return value;
        }
        return nullptr;
    };
    // The order of these steps decides which text wins. Apart from contentSummary and the first
    // change's path, values come from the bounded item, so one that was dropped for lack of room
    // is passed over here too.
    const json::value* found = firstOf(&item, {"contentSummary"});
    if (!found)
        found = firstOf(&bounded, {"command"});
    if (!found)
        found = firstOf(objectAt(bounded, "detail"),
                        {"command", "filePath", "query", "url", "description"});
    if (!found) {
        const json::array* changes = platform::jsonArray(item, "changes");
        if (changes && !changes->empty() && changes->front().is_object())
            found = firstOf(&changes->front().get_object(), {"path"});
    }
    if (!found)
        found = firstOf(objectAt(bounded, "arguments"),
                        {"command", "cmd", "file_path", "filePath", "path", "query", "url"});
    if (!found)
        found = firstOf(&bounded, {"query"});
    if (!found)
        found = firstOf(objectAt(bounded, "action"), {"query", "url"});
    if (!found)
        found = firstOf(&bounded, {"description", "agentPath"});
    if (!found)
        return std::nullopt;
    return *found;
}

// A command given as a list of words reads as one line.
json::value summarySourceOf(std::string_view key, const json::value& value) {
    // ["git", "status"] becomes "git status". A list with a word that is not a string is returned
    // as it is, and historySummaryValue then gives nothing for it, so the item gets no command.
    if (key != "command" || !value.is_array())
        return value;
    std::string joined;
    bool first = true;
    for (const json::value& word : value.get_array()) {
        if (!word.is_string())
            return value;
        if (!first)
            joined.push_back(' ');
        first = false;
        joined.append(word.get_string());
    }
    return json::string(joined);
}

// An offset may arrive as either integer kind or as a double: 12 and 12.0 both give 12, while
// 12.5, -1 and a string give none.
std::optional<std::size_t> integerOffset(const json::value& value) {
    if (value.is_int64()) {
        const std::int64_t number = value.get_int64();
        if (number < 0)
            return std::nullopt;
        return static_cast<std::size_t>(number);
    }
    if (value.is_uint64())
        return static_cast<std::size_t>(value.get_uint64());
    if (value.is_double()) {
        const double number = value.get_double();
        // Integral doubles count; beyond 2^53 no text is that long anyway.
        if (!std::isfinite(number) || number < 0 || std::floor(number) != number ||
            number > 9007199254740992.0)
            return std::nullopt;
        return static_cast<std::size_t>(number);
    }
    return std::nullopt;
}

// Thread shape for paging: the turns and items that make up the history records.
struct HistoryRecord {
    const json::object* turn;
    std::string_view turnId;
    const json::object* item;
    std::optional<std::string_view> itemId;
};

// Flattens the thread into records in its own order. One malformed turn or item fails the whole
// thread, so the paging code can use ids without checking them again.
std::vector<HistoryRecord> historyRecords(const json::object& thread) {
    const json::array* turns = platform::jsonArray(thread, "turns");
    if (!turns)
        fail(history_codes::codexHistoryUnavailable);
    std::vector<HistoryRecord> records;
    for (const json::value& turnValue : *turns) {
        if (!turnValue.is_object())
            fail(history_codes::codexHistoryUnavailable);
        const json::object& turn = turnValue.get_object();
        const json::string* turnId = stringAt(turn, "id");
        const json::array* items = platform::jsonArray(turn, "items");
        if (!turnId || !items)
            fail(history_codes::codexHistoryUnavailable);
        // An empty turn still gets a record; without it the turn would appear on no page.
        if (items->empty()) {
            records.push_back({&turn, *turnId, nullptr, std::nullopt});
            continue;
        }
        for (const json::value& itemValue : *items) {
            const json::string* itemId =
                itemValue.is_object() ? stringAt(itemValue.get_object(), "id") : nullptr;
            if (!itemId)
                fail(history_codes::codexHistoryUnavailable);
            records.push_back({&turn, *turnId, &itemValue.get_object(), std::string_view(*itemId)});
        }
    }
    return records;
}

// Makes the turn's shell for a page, with an empty item list for nativeHistoryPage to fill. It
// relies on historyRecords having checked "id", since at() throws when the key is missing.
json::object pageTurn(const json::object& turn) {
    json::object result = historyTimestamps(turn);
    result["id"] = turn.at("id");
    if (const json::value* status = turn.if_contains("status"))
        result["status"] = *status;
    if (stringIsOneOf(turn, "status", {"failed"})) {
        // A failed turn gets a fixed message; whatever error the turn carried itself is not
        // copied.
        json::object error;
        error["message"] = texts::failedTurnMessage;
        result["error"] = std::move(error);
    }
    result["items"] = json::array();
    return result;
}

bool isTurnStatus(const json::object& entry) {
    return stringIsOneOf(entry, "status", {"completed", "failed", "interrupted", "inProgress"});
}

const json::string* nonEmptyString(const json::object& object, std::string_view key) {
    const json::string* text = stringAt(object, key);
    return text && !text->empty() ? text : nullptr;
}

// Returns the page's own array, so callers can move entries out of it. A page with more entries
// than were asked for is refused as malformed. Once this returns, pageResult is known to be an
// object, which the callers' later get_object() needs.
json::array& pageData(json::value& pageResult, std::size_t maxEntries) {
    json::value* dataValue =
        pageResult.is_object() ? pageResult.get_object().if_contains("data") : nullptr;
    json::array* data = dataValue ? dataValue->if_array() : nullptr;
    if (!data || data->size() > maxEntries)
        fail(history_codes::codexHistoryUnavailable);
    return *data;
}

} // namespace

// The length is counted in UTF-16 units, not bytes: an emoji outside the basic plane counts as
// two, though it takes four bytes in UTF-8.
void checkThreadId(std::string_view threadId) {
    const std::size_t units = platform::utf16Length(threadId);
    if (units == 0 || units > history_limits::maxThreadIdUnits)
        fail(history_codes::invalidThread);
}

bool isPlainHistoryItem(const json::object& item) {
    return stringAt(item, "text") &&
           stringIsOneOf(item, "type",
                         {"agentMessage", "assistant_message", "reasoning", "user_message"});
}

bool isInlineHistoryContent(const json::object& item) {
    if (isInlineHistoryImage(item))
        return true;
    if (!stringIsOneOf(item, "type", {"dynamicToolCall", "mcpToolCall", "functionCallOutput"}))
        return false;
    const json::value* tool = presentAt(item, "tool");
    // "name" is asked only when "tool" is missing or null. A tool that is present but not a string
    // ends the check with false, whatever the name says.
    if (!tool)
        tool = presentAt(item, "name");
    if (!tool || !tool->is_string())
        return false;
    // Lower-cased as the phone does it, beyond ASCII too (the Kelvin sign reads as "k").
    const QString lowered = platform::toQString(tool->get_string()).toLower();
    return lowered == u"speak";
}

// Inline content is ruled out first, so an mcpToolCall that counts as inline is not collapsed
// although its type is in the list.
bool isCollapsedHistoryDetail(const json::object& item) {
    if (isInlineHistoryContent(item))
        return false;
    return stringIsOneOf(item, "type",
                         {"tool_call", "reasoning", "functionCallOutput", "commandExecution",
                          "fileChange", "mcpToolCall", "dynamicToolCall", "collabAgentToolCall",
                          "collabToolCall", "subAgentActivity", "webSearch", "turnDiff"});
}

// The one source of an item's full text. boundedHistoryItem measures and references it and
// historyContentReply hashes and cuts it, so both must go through here for digests and offsets to
// agree.
std::string historyContentText(const json::object& item) {
    if (isPlainHistoryItem(item))
        return std::string(item.at("text").get_string());
    std::string out;
    appendIndented(out, item, 0);
    return out;
}

std::string historySummary(std::string_view text) {
    return platform::cutToUtf16Units(text, history_limits::maxSummaryUnits);
}

// Strings are cut and numbers and booleans pass as they are. Null, lists and objects give none, so
// the caller leaves the key out.
std::optional<json::value> historySummaryValue(const json::value& value) {
    if (value.is_string())
        return json::value(json::string(historySummary(value.get_string())));
    if (value.is_bool() || isNumber(value))
        return value;
    return std::nullopt;
}

json::object historyTimestamps(const json::object& object) {
    json::object result;
    for (const std::string_view key : kTimestampKeys) {
        const json::value* value = object.if_contains(key);
        if (!value)
            continue;
        // A time given as text is copied only when it is short. A longer one is dropped, not cut,
        // since part of a time would be misleading.
        if (isNumber(*value) || (value->is_string() && platform::utf16Length(value->get_string()) <=
                                                           history_limits::maxTimestampUnits))
            result[key] = *value;
    }
    return result;
}

json::object boundedHistoryItem(const json::object& item,
                                const HistoryReferenceMaker& makeReference, bool collapse) {
    // An item over the byte limit is always shortened. One within it passes unchanged if it
    // already has a contentRef, if collapsing is off, or if its kind is not a collapsed one.
    if (dumpJson(item).size() <= history_limits::maxBoundedItemBytes &&
        (stringAt(item, "contentRef") || !collapse || !isCollapsedHistoryDetail(item)))
        return item;

    const std::string text = historyContentText(item);
    const std::size_t units = platform::utf16Length(text);
    // The length is checked before the reference is made, so an item too long to serve is refused
    // instead of getting a reference.
    if (units > history_limits::maxContentUnits)
        fail(history_codes::historySourceTooLarge);

    BoundedItem bounded(historyTimestamps(item));
    json::object& fields = bounded.object();
    for (const std::string_view key : kIdentityKeys) {
        if (const json::string* value = stringAt(item, key))
            fields[key] = *value;
    }
    // These fields let a reader fetch and show the full text, and they are not given up for room.
    // contentLength is in UTF-16 units, the same count as a chunk's totalLength and offsets.
    fields["contentRef"] = makeReference(text);
    fields["contentLength"] = static_cast<std::uint64_t>(units);
    fields["contentFormat"] = isPlainHistoryItem(item) ? "text" : "json";
    if (isInlineHistoryContent(item))
        fields["contentDisplay"] = "inline";
    if (json::value* name = fields.if_contains("name"))
        *name = json::string(historySummary(name->get_string()));

    // savedPath goes first and name only if that was not enough. If the ids, the times and the
    // reference alone are still too large, the item fails.
    for (const std::string_view key : {std::string_view("savedPath"), std::string_view("name")}) {
        if (bounded.fits())
            break;
        fields.stable_erase(key);
    }
    if (!bounded.fits())
        fail(history_codes::historySourceTooLarge);

    for (const std::string_view key : kSummaryKeys) {
        const json::value* value = item.if_contains(key);
        if (!value)
            continue;
        if (std::optional<json::value> summary = historySummaryValue(summarySourceOf(key, *value)))
            bounded.tryAdd(key, std::move(*summary));
    }
    const json::object* result = objectAt(item, "result");
    // An error may be a present "error" or "failure", or a result whose isError is true. Only the
    // flag true is kept; the error's own content stays in the full text.
    const bool isError = presentAt(item, "error") || presentAt(item, "failure") ||
                         (result && platform::jsonBool(*result, "isError") == true);
    if (isError)
        bounded.tryAdd("error", true);
    if (const json::object* detail = objectAt(item, "detail"))
        bounded.tryAddMap("detail", *detail, kDetailKeys);
    for (const std::string_view key : {std::string_view("arguments"), std::string_view("action")}) {
        if (const json::object* source = objectAt(item, key))
            bounded.tryAddMap(key, *source, kArgumentKeys);
    }

    // Comes last because the summary is chosen from what the steps above managed to keep. It is
    // also the first thing to go without when the room has run out.
    if (std::optional<json::value> source = contentSummarySource(item, bounded.object())) {
        if (std::optional<json::value> summary = historySummaryValue(*source))
            bounded.tryAdd("contentSummary", std::move(*summary));
    }
    // object() returns a reference, so without the move the whole item would be copied.
    return std::move(bounded.object());
}

// The reference holds no text, only where to find the item and the digest its text must have. The
// item is therefore looked up in the thread again for each request.
std::string historyContentRef(std::string_view agentId, std::string_view itemId,
                              std::string_view contentText) {
    json::object reference;
    reference["agentId"] = agentId;
    reference["itemId"] = itemId;
    reference["digest"] = platform::sha256Hex(contentText);
    return platform::base64UrlEncode(dumpJson(reference), false);
}

HistoryReferenceMaker historyReferenceMaker(std::string agentId, std::string itemId) {
    // Both ids are moved into the function, so it can be kept and called after the caller's
    // strings are gone.
    return [agentId = std::move(agentId), itemId = std::move(itemId)](std::string_view text) {
        return historyContentRef(agentId, itemId, text);
    };
}

json::object HistoryContentChunk::toJson() const {
    json::object result;
    result["text"] = text;
    result["offset"] = static_cast<std::uint64_t>(offset);
    result["totalLength"] = static_cast<std::uint64_t>(totalLength);
    // The key is written in both cases; null tells the reader that this was the last chunk.
    if (nextOffset)
        result["nextOffset"] = static_cast<std::uint64_t>(*nextOffset);
    else
        result["nextOffset"] = nullptr;
    return result;
}

// Offsets count UTF-16 units while the text is UTF-8, so each offset is turned into a byte
// position first. Take "a", an emoji and "b", four units, with chunks of two: offset 0 gives "a",
// as the emoji would not fit; offset 1 gives the emoji; offset 3 gives "b" and no next offset.
HistoryContentChunk historyContentChunk(std::string_view text, const json::value& offsetValue,
                                        std::size_t chunkUnits) {
    const std::size_t total = platform::utf16Length(text);
    const std::optional<std::size_t> offset = integerOffset(offsetValue);
    // An offset equal to the length is allowed and gives an empty last chunk.
    if (!offset || *offset > total)
        fail(history_codes::invalidCursor);
    // The longest prefix of `offset` units stops short exactly when the offset splits a pair.
    const std::size_t startByte = platform::utf16PrefixBytes(text, *offset);
    // In the text "a" plus an emoji, offset 2 falls inside the pair: the prefix is only "a", one
    // unit and not two, so the offset is refused.
    if (platform::utf16Length(text.substr(0, startByte)) != *offset)
        fail(history_codes::invalidCursor);
    const std::string_view rest = text.substr(startByte);
    // A chunk must be able to hold a surrogate pair, or a pair would stop the reader for good.
    const std::string_view chunk =
        rest.substr(0, platform::utf16PrefixBytes(rest, std::max<std::size_t>(chunkUnits, 2)));
    const std::size_t end = *offset + platform::utf16Length(chunk);

    HistoryContentChunk result;
    result.text = std::string(chunk);
    result.offset = *offset;
    result.totalLength = total;
    if (end < total)
        result.nextOffset = end;
    return result;
}

// The code tells the caller what went wrong: invalidCursor for a query or reference that cannot be
// decoded, invalidRequest for a missing or empty agentId, and historyChanged for a reference that
// decodes but lacks a field or names another agent.
HistoryContentRequest parseHistoryContentQuery(const json::value& query) {
    // A query and reference this system made are a few kilobytes: a bounded item holds the
    // reference within 8,192 bytes.
    const platform::JsonLimits limits{65'536, 16};
    // Declared outside the try block because the checks after it read them. The strings of the
    // request are copied out, as both objects end with this function.
    json::object fields;
    json::object reference;
    try {
        if (!query.is_string())
            fail(history_codes::invalidCursor);
        fields = platform::parseJsonObject(query.get_string(), limits);
        const json::string* ref = stringAt(fields, "contentRef");
        if (!ref)
            fail(history_codes::invalidCursor);
        const std::string decoded = platform::base64UrlDecode(*ref, false);
        if (!platform::isValidUtf8(decoded))
            fail(history_codes::invalidCursor);
        reference = platform::parseJsonObject(decoded, limits);
    } catch (const platform::JsonParseError&) {
        fail(history_codes::invalidCursor);
    } catch (const platform::Base64Error&) {
        fail(history_codes::invalidCursor);
    }

    const json::string* agentId = nonEmptyString(fields, "agentId");
    if (!agentId)
        fail(history_codes::invalidRequest);
    const json::string* refAgent = stringAt(reference, "agentId");
    const json::string* itemId = stringAt(reference, "itemId");
    const json::string* digest = stringAt(reference, "digest");
    if (!refAgent || *refAgent != *agentId || !itemId || !digest)
        fail(history_codes::historyChanged);

    HistoryContentRequest request;
    request.agentId = std::string(*agentId);
    request.itemId = std::string(*itemId);
    request.digest = std::string(*digest);
    // The value is passed on unchecked; historyContentChunk decides whether it is a usable offset.
    if (const json::value* offset = fields.if_contains("offset"))
        request.offset = *offset;
    return request;
}

const json::object* findHistoryItem(const json::object& thread, std::string_view itemId) {
    const json::array* turns = platform::jsonArray(thread, "turns");
    if (!turns)
        return nullptr;
    const json::object* found = nullptr;
    visitThreadItems(*turns, [&](const json::object&, const json::object& item) {
        const json::string* id = stringAt(item, "id");
        // Each visited item overwrites the last result, so this relies on the visit ending as soon
        // as true is returned. The pointer leads into the thread and is good only while the thread
        // lives unchanged.
        found = id && *id == itemId ? &item : nullptr;
        return found != nullptr;
    });
    return found;
}

// The whole text is hashed again for every chunk, so a reader cannot join parts of two different
// texts: once the item is gone or its text has changed, the next request fails with
// historyChanged.
json::object historyContentReply(const json::object* item, const HistoryContentRequest& request) {
    if (!item)
        fail(history_codes::historyChanged);
    const std::string text = historyContentText(*item);
    if (platform::sha256Hex(text) != request.digest)
        fail(history_codes::historyChanged);
    const HistoryContentChunk chunk = historyContentChunk(text, request.offset);
    json::object reply;
    reply["contentVersion"] = 1;
    for (auto& member : chunk.toJson())
        reply[member.key()] = std::move(member.value());
    return reply;
}

json::object HistoryCursor::toJson() const {
    json::object cursor;
    cursor["turnId"] = turnId;
    // A null itemId stands for the single record of a turn without items.
    if (itemId)
        cursor["itemId"] = *itemId;
    else
        cursor["itemId"] = nullptr;
    return cursor;
}

// A missing or null cursor gives none, which asks nativeHistoryPage for the newest page. A missing
// itemId is read as null, the form toJson writes for an empty turn.
std::optional<HistoryCursor> parseHistoryCursor(const json::value* value) {
    if (!value || value->is_null())
        return std::nullopt;
    if (!value->is_object())
        fail(history_codes::invalidCursor);
    const json::object& fields = value->get_object();
    const json::string* turnId = stringAt(fields, "turnId");
    const json::value* itemId = fields.if_contains("itemId");
    if (!turnId || (itemId && !itemId->is_null() && !itemId->is_string()))
        fail(history_codes::invalidCursor);
    HistoryCursor cursor;
    cursor.turnId = std::string(*turnId);
    if (itemId && itemId->is_string())
        cursor.itemId = std::string(itemId->get_string());
    return cursor;
}

json::value HistoryPage::nextCursorJson() const {
    if (!nextCursor)
        return nullptr;
    return nextCursor->toJson();
}

// The cursor names the oldest record already given, and the new page ends just before it. With
// five records and pages of two, the first page holds records 3 and 4 and points to 3, the second
// holds 1 and 2 and points to 1, and the third holds 0 and has no cursor.
HistoryPage nativeHistoryPage(const json::object& thread, const HistoryItemBound& bound,
                              const std::optional<HistoryCursor>& cursor, std::size_t pageRecords) {
    const std::vector<HistoryRecord> records = historyRecords(thread);

    std::size_t end = records.size();
    if (cursor) {
        end = records.size();
        for (std::size_t i = 0; i < records.size(); ++i) {
            const HistoryRecord& record = records[i];
            // A cursor without an itemId matches only the record of an empty turn, not just any
            // record of that turn.
            const bool itemMatches =
                cursor->itemId ? record.itemId == *cursor->itemId : !record.itemId.has_value();
            if (record.turnId == cursor->turnId && itemMatches) {
                end = i;
                break;
            }
        }
        // A record found has an index below the size, so an end still equal to the size means that
        // nothing matched, for instance because the item has since gone.
        if (end == records.size())
            fail(history_codes::invalidCursor);
    }
    const std::size_t start = end > pageRecords ? end - pageRecords : 0;

    json::array turns;
    for (std::size_t i = start; i < end; ++i) {
        const HistoryRecord& record = records[i];
        // Records of one turn follow each other, so a new turn is opened only when the id changes.
        // A turn cut by a page border appears on both pages, each time with only that page's
        // items.
        if (turns.empty() || turns.back().get_object().at("id").get_string() != record.turnId)
            turns.push_back(pageTurn(*record.turn));
        if (record.item)
            turns.back().get_object()["items"].get_array().push_back(bound(*record.item));
    }

    HistoryPage page;
    // Copy the thread's own fields without its full turn list.
    for (const auto& member : thread) {
        // historyRecords has made sure that "turns" is there, so the page's turns are always
        // placed. Assigning them at this point keeps the members in the thread's own order.
        if (member.key() == "turns")
            page.thread["turns"] = std::move(turns);
        else
            page.thread[member.key()] = member.value();
    }
    // Records before the start mean that there is an older page; at 0 the history is complete and
    // the cursor stays empty.
    if (start > 0) {
        const HistoryRecord& first = records[start];
        HistoryCursor next;
        next.turnId = std::string(first.turnId);
        if (first.itemId)
            next.itemId = std::string(*first.itemId);
        page.nextCursor = std::move(next);
    }
    return page;
}

// Accepts an object with a "thread" member, the shape ThreadListing::result gives. It checks the
// thread's id, the lists and that items are objects; turn and item ids are left to historyRecords.
json::object checkedReadThread(json::value listingResult, std::string_view threadId) {
    json::value* threadValue =
        listingResult.is_object() ? listingResult.get_object().if_contains("thread") : nullptr;
    json::object* thread = threadValue ? threadValue->if_object() : nullptr;
    const json::string* id = thread ? stringAt(*thread, "id") : nullptr;
    const json::array* turns = thread ? platform::jsonArray(*thread, "turns") : nullptr;
    if (!id || *id != threadId || !turns)
        fail(history_codes::codexHistoryUnavailable);
    for (const json::value& turn : *turns) {
        const json::array* items =
            turn.is_object() ? platform::jsonArray(turn.get_object(), "items") : nullptr;
        if (!items)
            fail(history_codes::codexHistoryUnavailable);
        for (const json::value& item : *items) {
            if (!item.is_object())
                fail(history_codes::codexHistoryUnavailable);
        }
    }
    return std::move(*thread);
}

ThreadListing::ThreadListing(std::string threadId, ThreadListingLimits limits)
    : m_threadId(std::move(threadId))
    , m_limits(limits) {}

// Asks for the thread without its turns, for addThread; turns and items then come from their own
// listings.
json::object ThreadListing::threadReadParams() const {
    json::object params;
    params["threadId"] = m_threadId;
    params["includeTurns"] = false;
    return params;
}

json::object ThreadListing::fullReadParams() const {
    json::object params;
    params["threadId"] = m_threadId;
    params["includeTurns"] = true;
    return params;
}

json::object ThreadListing::turnsParams() const {
    json::object params;
    params["threadId"] = m_threadId;
    params["limit"] = static_cast<std::uint64_t>(m_limits.turnsPerPage);
    // The turns are asked for without their items, and addTurnsPage refuses a turn that brings
    // some. Ascending order puts the oldest first, which nativeHistoryPage counts on when it takes
    // the newest page from the end.
    params["itemsView"] = "notLoaded";
    params["sortDirection"] = "asc";
    if (m_turnCursor)
        params["cursor"] = *m_turnCursor;
    return params;
}

json::object ThreadListing::itemsParams() const {
    json::object params;
    params["threadId"] = m_threadId;
    params["limit"] = static_cast<std::uint64_t>(m_limits.itemsPerPage);
    params["sortDirection"] = "asc";
    // Set by addItemsPage from the page before; left out on the first request.
    if (m_itemCursor)
        params["cursor"] = *m_itemCursor;
    return params;
}

// One running total covers the thread, the turn pages and the item pages, so many small pages
// cannot together pass the limit.
void ThreadListing::addBytes(const json::value& value) {
    m_bytes += dumpJson(value).size();
    if (m_bytes > m_limits.maxBytes)
        fail(history_codes::codexHistoryTooLarge);
}

// Used by both listings, each with its own set of seen cursors and its own maximum. None means
// that the listing is complete.
std::optional<std::string> ThreadListing::nextCursor(const json::object& page,
                                                     std::unordered_set<std::string>& seen,
                                                     std::size_t maxCursors) {
    const json::value* cursor = presentAt(page, "nextCursor");
    if (!cursor)
        return std::nullopt;
    if (!cursor->is_string())
        fail(history_codes::codexHistoryCursorInvalid);
    const std::string_view text = cursor->get_string();
    const std::size_t units = platform::utf16Length(text);
    if (units == 0 || units > m_limits.maxCursorUnits)
        fail(history_codes::codexHistoryCursorInvalid);
    // A cursor that comes back a second time would make the listing go round for ever. Digests are
    // stored instead of the texts, so long cursors take no more memory than short ones.
    if (!seen.insert(platform::sha256(text)).second)
        fail(history_codes::codexHistoryCursorInvalid);
    // The new cursor is already counted: with a maximum of 3, the third different cursor passes
    // and the fourth fails.
    if (seen.size() > maxCursors)
        fail(history_codes::codexHistoryTooLarge);
    return std::string(text);
}

void ThreadListing::addThread(json::value readResult) {
    json::value* threadValue =
        readResult.is_object() ? readResult.get_object().if_contains("thread") : nullptr;
    json::object* thread = threadValue ? threadValue->if_object() : nullptr;
    const json::string* id = thread ? stringAt(*thread, "id") : nullptr;
    if (!id || *id != m_threadId)
        fail(history_codes::codexHistoryUnavailable);
    // Counted before the move, while the thread still has its content.
    addBytes(*thread);
    m_thread = std::move(*thread);
}

bool ThreadListing::onFirstTurnsPage() const {
    // Both conditions are needed: the cursor is also empty after the last page, but by then a
    // thread that has turns has stored them.
    return !m_turnCursor && m_turns.empty();
}

// Returns whether another page is to be fetched. Entries are moved out of the page, so the id is
// copied into key first.
bool ThreadListing::addTurnsPage(json::value pageResult) {
    json::array& data = pageData(pageResult, m_limits.turnsPerPage);
    addBytes(data);
    for (json::value& entryValue : data) {
        json::object* entry = entryValue.if_object();
        const json::string* id = entry ? nonEmptyString(*entry, "id") : nullptr;
        const json::array* items = entry ? platform::jsonArray(*entry, "items") : nullptr;
        if (!id || !isTurnStatus(*entry) || !items || !items->empty())
            fail(history_codes::codexHistoryUnavailable);
        // Counts entries, not different turns, so repeats use up the limit too.
        if (++m_turnEntries > m_limits.maxTurns)
            fail(history_codes::codexHistoryTooLarge);
        const std::string key(*id);
        const auto found = m_turnIndex.find(key);
        if (found != m_turnIndex.end()) {
            // A repeated turn keeps its first place with the newest copy.
            m_turns[found->second].turn = std::move(*entry);
        } else {
            // The index holds positions, not pointers, because the vector may move its elements as
            // it grows.
            m_turnIndex.emplace(key, m_turns.size());
            m_turns.push_back({std::move(*entry), {}, {}});
        }
    }
    m_turnCursor = nextCursor(pageResult.get_object(), m_turnCursors, m_limits.maxTurnCursors);
    return m_turnCursor.has_value();
}

// The turns must be listed first: an item is stored under its turn, and a turnId not yet known
// fails the listing. Returns whether another page is to be fetched.
bool ThreadListing::addItemsPage(json::value pageResult) {
    json::array& data = pageData(pageResult, m_limits.itemsPerPage);
    addBytes(data);
    for (json::value& entryValue : data) {
        json::object* entry = entryValue.if_object();
        const json::string* turnId = entry ? stringAt(*entry, "turnId") : nullptr;
        const auto turn = turnId ? m_turnIndex.find(std::string(*turnId)) : m_turnIndex.end();
        json::value* itemValue = entry ? entry->if_contains("item") : nullptr;
        json::object* item = itemValue ? itemValue->if_object() : nullptr;
        const json::string* itemId = item ? nonEmptyString(*item, "id") : nullptr;
        if (turn == m_turnIndex.end() || !itemId || !nonEmptyString(*item, "type"))
            fail(history_codes::codexHistoryUnavailable);
        if (++m_itemEntries > m_limits.maxItems)
            fail(history_codes::codexHistoryTooLarge);
        // Taken before the item moves: adding the times may move its members.
        const std::string key(*itemId);
        json::object stored = std::move(*item);
        // These times stand beside the item in the entry, not in it. A numeric one is copied onto
        // the item and replaces a value the item had there.
        for (const std::string_view time :
             {std::string_view("startedAtMs"), std::string_view("completedAtMs")}) {
            const json::value* value = entry->if_contains(time);
            if (value && isNumber(*value))
                stored[time] = *value;
        }
        StoredTurn& storedTurn = m_turns[turn->second];
        const auto found = storedTurn.itemIndex.find(key);
        if (found != storedTurn.itemIndex.end()) {
            // A repeated item takes its newest copy but keeps its first place, as turns do.
            storedTurn.items[found->second] = std::move(stored);
        } else {
            storedTurn.itemIndex.emplace(key, storedTurn.items.size());
            storedTurn.items.push_back(std::move(stored));
        }
    }
    m_itemCursor = nextCursor(pageResult.get_object(), m_itemCursors, m_limits.maxItemCursors);
    return m_itemCursor.has_value();
}

// Moves the stored turns and items out, so the listing is used up and this can be called only on
// an rvalue.
json::object ThreadListing::result() && {
    json::array turns;
    turns.reserve(m_turns.size());
    for (StoredTurn& stored : m_turns) {
        json::object turn = std::move(stored.turn);
        json::array items;
        items.reserve(stored.items.size());
        for (json::object& item : stored.items)
            items.emplace_back(std::move(item));
        turn["items"] = std::move(items);
        // Replaces the view the turn was listed with, now that its items have been filled in.
        turn["itemsView"] = "full";
        turns.push_back(std::move(turn));
    }
    json::object thread;
    for (auto& member : m_thread) {
        if (member.key() != "turns")
            thread[member.key()] = std::move(member.value());
        else
            thread["turns"] = json::array();
    }
    thread["turns"] = std::move(turns);
    json::object result;
    result["thread"] = std::move(thread);
    return result;
}

} // namespace marquell
