/*
 * Plays the part of a Codex server holding scripted threads, so that history reads run against
 * known data. serve() stores a thread by its id and, on the first call, installs handlers for the
 * three read methods. The handlers look the thread up when they are called, so a thread served
 * again or edited through scripted() changes the next answer. The static helpers build items,
 * turns and whole threads with predictable ids.
 */
#pragma once

#include "testing/test_main/failure_code.h"
#include "tests/tolvane/session/session_service_fixture.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace session_testing {

using testing_support::failureCode;
using testing_support::FakeAnswer;

// A Codex thread as the fake serves it through thread/read, thread/turns/list and
// thread/items/list, with the paged listing's own cursors.
struct ScriptedThread {
    struct Turn {
        Map turn; // id, status, …
        std::vector<Map> items;
    };

    explicit ScriptedThread(std::string threadId = {})
        : id(std::move(threadId)) {}

    std::string id;
    std::string cwd = "/work/project";
    json::value name = nullptr;
    json::value preview = nullptr;
    std::vector<Turn> turns;

    // Without turns the member is left out altogether, not sent as an empty list.
    Map threadObject(bool withTurns) const {
        Map thread{{"id", id}, {"cwd", cwd}, {"name", name}, {"preview", preview}};
        if (withTurns) {
            json::array list;
            for (const auto& turn : turns) {
                // The items are added to a copy, so the scripted turn stays free of them for the
                // turn listing.
                Map copy = turn.turn;
                copy["items"] = json::array(turn.items.begin(), turn.items.end());
                list.push_back(std::move(copy));
            }
            thread["turns"] = std::move(list);
        }
        return thread;
    }
};

class HistoryFixture : public SessionServiceFixture {
protected:
    // Serves `thread` for every read that names its id; other ids are refused.
    void serve(const ScriptedThread& thread) {
        // Stores a copy: later changes to the caller's thread have no effect until it is served
        // again.
        m_threads[thread.id] = thread;
        // The handlers are installed once, so serving again does not replace an answer the test
        // has set for one of these methods since.
        if (m_serving)
            return;
        m_serving = true;
        m_codex->answer("thread/read", [this](const std::optional<Map>& params) {
            const auto* scripted = find(params);
            if (!scripted)
                return FakeAnswer::rejected();
            const bool withTurns = params->at("includeTurns").as_bool();
            return FakeAnswer::result(Map{{"thread", scripted->threadObject(withTurns)}});
        });
        m_codex->answer("thread/turns/list", [this](const std::optional<Map>& params) {
            const auto* scripted = find(params);
            if (!scripted)
                return FakeAnswer::rejected();
            const std::size_t start = position(*params);
            const std::size_t limit = params->at("limit").to_number<std::size_t>();
            json::array data;
            for (std::size_t i = start; i < scripted->turns.size() && i < start + limit; ++i) {
                Map turn = scripted->turns[i].turn;
                // The listing sends each turn with an empty item list even if the script has
                // items, so a reader must fetch those through thread/items/list.
                turn["items"] = json::array();
                data.push_back(std::move(turn));
            }
            // With 150 turns and a limit of 100, the first page ends at 100 and gives "turns-100";
            // the second holds 50, ends at 150 and gives a null cursor.
            const std::size_t end = start + data.size();
            json::value next = nullptr;
            if (end < scripted->turns.size())
                next = "turns-" + std::to_string(end);
            return FakeAnswer::result(Map{{"data", std::move(data)}, {"nextCursor", next}});
        });
        m_codex->answer("thread/items/list", [this](const std::optional<Map>& params) {
            const auto* scripted = find(params);
            if (!scripted)
                return FakeAnswer::rejected();
            // Items are numbered across the whole thread, not within a turn. With four items to a
            // turn, position 5 is the second item of the second turn, and a turn without items
            // takes up no position.
            std::vector<Map> entries;
            for (const auto& turn : scripted->turns)
                for (const auto& item : turn.items) {
                    Map entry{{"turnId", turn.turn.at("id")}, {"item", item}};
                    // The start time is sent beside the item as well as inside it.
                    if (item.contains("startedAtMs"))
                        entry["startedAtMs"] = item.at("startedAtMs");
                    entries.push_back(std::move(entry));
                }
            const std::size_t start = position(*params);
            const std::size_t limit = params->at("limit").to_number<std::size_t>();
            json::array data;
            for (std::size_t i = start; i < entries.size() && i < start + limit; ++i)
                data.push_back(entries[i]);
            const std::size_t end = start + data.size();
            json::value next = nullptr;
            if (end < entries.size())
                next = "items-" + std::to_string(end);
            return FakeAnswer::result(Map{{"data", std::move(data)}, {"nextCursor", next}});
        });
    }

    // Throws for an id that was never served.
    ScriptedThread& scripted(const std::string& id) { return m_threads.at(id); }

    static Map item(const std::string& id, const std::string& type, Map fields = {}) {
        Map item{{"id", id}, {"type", type}};
        // Given fields may also replace the id and type set above.
        for (auto& [key, value] : fields)
            item[key] = value;
        return item;
    }
    static Map turn(const std::string& id, const std::string& status = "completed") {
        return Map{{"id", id}, {"status", status}};
    }

    // A thread of `records` items, `perTurn` to a turn, all assistant messages "m<n>".
    static ScriptedThread threadOf(const std::string& id, std::size_t records,
                                   std::size_t perTurn = 5) {
        ScriptedThread thread{id};
        for (std::size_t n = 0; n < records; ++n) {
            // The first item opens a turn, so back() below is valid. With 12 records and 4 to a
            // turn, items 0, 4 and 8 open turn-0, turn-1 and turn-2. perTurn must not be 0.
            if (n % perTurn == 0)
                thread.turns.push_back({turn("turn-" + std::to_string(n / perTurn)), {}});
            thread.turns.back().items.push_back(item("m" + std::to_string(n), "agentMessage",
                                                     {{"text", "message " + std::to_string(n)}}));
        }
        return thread;
    }

private:
    // Returns null for absent parameters, no thread id or an unknown one, which the handlers turn
    // into a rejection.
    const ScriptedThread* find(const std::optional<Map>& params) const {
        if (!params)
            return nullptr;
        const json::string* id = platform::jsonString(*params, "threadId");
        auto found = id ? m_threads.find(std::string(*id)) : m_threads.end();
        return found == m_threads.end() ? nullptr : &found->second;
    }
    static std::size_t position(const Map& params) {
        const json::string* cursor = platform::jsonString(params, "cursor");
        if (!cursor)
            return 0;
        const std::string text(*cursor);
        // Takes the number after the first dash, so "items-7" gives 7. Text without a dash is
        // parsed whole, because npos + 1 wraps to 0.
        return std::stoul(text.substr(text.find('-') + 1));
    }

    std::map<std::string, ScriptedThread> m_threads;
    bool m_serving = false;
};

} // namespace session_testing
