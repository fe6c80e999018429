/*
 * Computes answers about a synthetic thread from a handful of sizes, storing nothing between
 * calls. Each call reads the sizes into a Shape, and the helpers derive turns and items from their
 * index alone, so the same index gives the same content whichever method asks for it. The list
 * methods cut a window out of the index range and return its end as the next cursor, which the
 * client sends back to continue.
 */
#include "testing/fake_codex/fake_codex_thread.h"

#include "testing/fake_codex/fake_codex_values.h"

#include <algorithm>
#include <cstdint>

namespace fake_codex {

namespace json = boost::json;

namespace {

struct Shape {
    std::string id;
    std::string cwd;
    std::int64_t turns;
    std::int64_t itemsPerTurn;
    std::int64_t textBytes;

    // Item indexes run through the whole thread, from 0 to this total, and don't restart in each
    // turn.
    std::int64_t items() const { return turns * itemsPerTurn; }
};

// The first item of a turn is the user's and the rest are the agent's. With 3 items per turn,
// index 7 lies in turn 7 / 3 = 2, and 7 % 3 = 1 makes it an agent message; index 6 is "question
// 2". Needs a nonzero itemsPerTurn, and a textBytes that isn't negative.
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
    // Without items the array is still present but empty, and itemsView tells the client that they
    // were left out rather than absent.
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

// A null cursor marks the last page. With 5 turns and a limit of 2, the pages end at 2, 4 and 5,
// giving "2", "4" and null.
json::value nextCursor(std::int64_t next, std::int64_t total) {
    return next < total ? json::value(std::to_string(next)) : json::value(nullptr);
}

} // namespace

std::optional<json::value> threadAnswer(const json::object& scenario, const std::string& method,
                                        const json::value& params) {
    const Shape shape{textOf(&scenario, "id", "thread-fake"), textOf(&scenario, "cwd", "/"),
                      intOf(&scenario, "turns", 1), intOf(&scenario, "itemsPerTurn", 1),
                      intOf(&scenario, "textBytes", 16)};
    // Null when params isn't an object; the readers then return their fallbacks, so such a request
    // gets the first page.
    const json::object* request = params.if_object();
    if (method == "thread/read")
        return json::object{{"thread", thread(shape, boolOf(request, "includeTurns"))}};
    // At least 1, because a page of 0 would hand back the cursor it was given and a client
    // following cursors would never finish.
    const std::int64_t limit = std::max<std::int64_t>(1, intOf(request, "limit", 100));
    const std::int64_t offset = std::stoll(textOf(request, "cursor", "0"));
    if (method == "thread/turns/list") {
        json::array data;
        // An offset at or past the end leaves the loop without a round, giving empty data and a
        // null cursor.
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
