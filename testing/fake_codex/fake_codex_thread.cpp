#include "testing/fake_codex/fake_codex_thread.h"

#include <algorithm>
#include <cstdint>

namespace fake_codex {

namespace json = boost::json;

namespace {

std::int64_t number(const json::object& object, std::string_view key, std::int64_t fallback) {
    const json::value* value = object.if_contains(key);
    return value && value->is_int64() ? value->get_int64() : fallback;
}

std::string text(const json::object& object, std::string_view key, std::string fallback) {
    const json::value* value = object.if_contains(key);
    return value && value->is_string() ? std::string(value->get_string()) : fallback;
}

struct Shape {
    std::string id;
    std::string cwd;
    std::int64_t turns;
    std::int64_t itemsPerTurn;
    std::int64_t textBytes;

    std::int64_t items() const { return turns * itemsPerTurn; }
};

json::object turn(const Shape& shape, std::int64_t index, bool withItems);

json::object item(const Shape& shape, std::int64_t index) {
    const std::int64_t turnIndex = index / shape.itemsPerTurn;
    const bool user = index % shape.itemsPerTurn == 0;
    json::object item{{"id", "item-" + std::to_string(index)}};
    if (user) {
        item["type"] = "userMessage";
        item["content"] = json::array{
            json::object{{"type", "text"}, {"text", "question " + std::to_string(turnIndex)}}};
    } else {
        item["type"] = "agentMessage";
        item["text"] = std::string(std::size_t(shape.textBytes), 'a');
    }
    return item;
}

json::object turn(const Shape& shape, std::int64_t index, bool withItems) {
    json::array items;
    if (withItems)
        for (std::int64_t i = 0; i < shape.itemsPerTurn; ++i)
            items.push_back(item(shape, index * shape.itemsPerTurn + i));
    return {{"id", "turn-" + std::to_string(index)},
            {"status", "completed"},
            {"items", std::move(items)},
            {"itemsView", withItems ? "full" : "notLoaded"}};
}

json::object thread(const Shape& shape, bool withTurns) {
    json::array turns;
    if (withTurns)
        for (std::int64_t i = 0; i < shape.turns; ++i)
            turns.push_back(turn(shape, i, true));
    return {{"id", shape.id},
            {"cwd", shape.cwd},
            {"name", "Bench thread"},
            {"preview", "question 0"},
            {"turns", std::move(turns)},
            {"status", json::object{{"type", "idle"}}}};
}

std::int64_t offsetOf(const json::object& params) {
    const json::value* cursor = params.if_contains("cursor");
    if (!cursor || !cursor->is_string())
        return 0;
    return std::stoll(std::string(cursor->get_string()));
}

json::value nextCursor(std::int64_t next, std::int64_t total) {
    return next < total ? json::value(std::to_string(next)) : json::value(nullptr);
}

} // namespace

std::optional<json::value> threadAnswer(const json::object& scenario, const std::string& method,
                                        const json::value& params) {
    const Shape shape{text(scenario, "id", "thread-fake"), text(scenario, "cwd", "/"),
                      number(scenario, "turns", 1), number(scenario, "itemsPerTurn", 1),
                      number(scenario, "textBytes", 16)};
    static const json::object none;
    const json::object& request = params.is_object() ? params.get_object() : none;
    if (method == "thread/read") {
        const json::value* include = request.if_contains("includeTurns");
        const bool withTurns = include && include->is_bool() && include->get_bool();
        return json::object{{"thread", thread(shape, withTurns)}};
    }
    const std::int64_t limit = std::max<std::int64_t>(1, number(request, "limit", 100));
    const std::int64_t offset = offsetOf(request);
    if (method == "thread/turns/list") {
        json::array data;
        const std::int64_t end = std::min(shape.turns, offset + limit);
        for (std::int64_t i = offset; i < end; ++i)
            data.push_back(turn(shape, i, false));
        return json::object{{"data", std::move(data)},
                            {"nextCursor", nextCursor(end, shape.turns)}};
    }
    if (method == "thread/items/list") {
        json::array data;
        const std::int64_t end = std::min(shape.items(), offset + limit);
        for (std::int64_t i = offset; i < end; ++i)
            data.push_back(
                json::object{{"turnId", "turn-" + std::to_string(i / shape.itemsPerTurn)},
                             {"item", item(shape, i)}});
        return json::object{{"data", std::move(data)},
                            {"nextCursor", nextCursor(end, shape.items())}};
    }
    return std::nullopt;
}

} // namespace fake_codex
