// The timeline of an agent of the system: its thread's items merged with the live items of
// notifications, numbered in order of first sight, and served in windows behind cursors.
#include "tolvane/session/history_reader.h"

#include "marquell/history_content.h"
#include "marquell/marquell_texts.h"
#include "marquell/session_titles.h"
#include "platform/path_rules.h"
#include "platform/text.h"
#include "tolvane/extensions/images/thread_image_history.h"
#include "tolvane/session/history_reader_support.h"
#include "tolvane/session/session_helpers.h"
#include "tolvane/session/session_service.h"
#include "tolvane/session/turn_engine.h"

#include <QDateTime>
#include <QDir>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <deque>
#include <set>
#include <span>
#include <unordered_map>

namespace tolvane::session {

namespace json = platform::json;
using namespace history_support;
using Map = HistoryReader::Map;

namespace {

constexpr std::int64_t defaultLimit = 100;
constexpr std::int64_t maxLimit = 200;
constexpr double maxMilliseconds = 8'640'000'000'000'000.0;
constexpr std::string_view failedTurnMessage = marquell::texts::failedTurnMessage;

// A string gives its bare text and null gives "", while any other value gives its JSON text, so
// the number 7 becomes "7". Ids pass through here, which lets a numeric id serve as a key too.
std::string textOf(const json::value& value) {
    if (value.is_string())
        return std::string(value.get_string());
    if (value.is_null())
        return {};
    return platform::dumpJson(value);
}

// An empty or null part keeps its place between separators: ["a", null, "b"] joined by ", " gives
// "a, , b".
std::string joined(const json::array& parts, std::string_view separator) {
    std::string out;
    bool first = true;
    for (const auto& part : parts) {
        if (!first)
            out += separator;
        first = false;
        out += textOf(part);
    }
    return out;
}

bool isOneOf(std::string_view text, std::initializer_list<std::string_view> choices) {
    return std::find(choices.begin(), choices.end(), text) != choices.end();
}

// A path inside the agent's folder relative to it; any other string unchanged; else "".
std::string displayPath(const json::value* path, const std::string* cwd) {
    if (!path || !path->is_string())
        return {};
    const std::string raw(path->get_string());
    if (!cwd || cwd->empty())
        return raw;
    // Cleaning resolves "." and ".." before the comparison. Without it "/work/app/../x" would pass
    // as a path inside "/work/app", though it means "/work/x".
    const QString target = QDir::cleanPath(QDir::fromNativeSeparators(platform::toQString(raw)));
    QString root = QDir::cleanPath(QDir::fromNativeSeparators(platform::toQString(*cwd)));
    // The closing slash makes the prefix end at a folder boundary: "/work/apple/a.txt" must not
    // count as inside "/work/app". A root of "/" already ends in one and gets no second.
    if (!root.endsWith(QLatin1Char('/')))
        root += QLatin1Char('/');
    // With the folder "/work/app" the root is "/work/app/", and "/work/app/src/a.cpp" gives
    // "src/a.cpp". The folder itself is not longer than the root, so it is not cut down to an
    // empty text.
    if (target.size() > root.size() && target.startsWith(root, platform::hostPathCaseSensitivity()))
        return target.mid(root.size()).toStdString();
    // A path outside the folder goes back as it was given, not in its cleaned form.
    return raw;
}

// An error or failure value decides before the status text is looked at, so an item that says
// "completed" but carries an error is "failed".
std::string toolStatus(const json::object& item) {
    if (platform::hasValue(item, "error") || platform::hasValue(item, "failure"))
        return "failed";
    const json::value* raw = item.if_contains("status");
    // The text is trimmed and lowered before the comparisons, so " Completed " matches
    // "completed". The lists below must therefore hold lower-case words.
    const std::string text =
        raw ? QString::fromStdString(textOf(*raw)).trimmed().toLower().toStdString() : "";
    if (isOneOf(text, {"failed", "failure", "error", "errored", "rejected", "denied", "declined"}))
        return "failed";
    if (isOneOf(text, {"canceled", "cancelled", "interrupted", "aborted"}))
        return "canceled";
    // A missing, null or blank status counts as finished. A status that none of the lists knows,
    // such as "inProgress", falls through to "running".
    if (text.empty() || isOneOf(text, {"completed", "complete", "done", "success", "succeeded"}))
        return "completed";
    return "running";
}

// The words are joined by blanks without quoting, so the text is for display and cannot be split
// back into arguments. Parts that are no strings are skipped: ["git", 3, "status"] gives "git
// status". A command that is no array, null included, goes through unchanged.
json::value commandText(const json::value& command) {
    if (!command.is_array())
        return command;
    std::string out;
    bool first = true;
    for (const auto& part : command.get_array()) {
        if (!part.is_string())
            continue;
        if (!first)
            out += ' ';
        first = false;
        out += part.get_string();
    }
    return json::string(out);
}

// Joins the diffs of all changes into one text, with a line break between them. Changes without a
// string "diff" are left out and take no separator, so a list with none gives "", which editDetail
// takes as no diff.
std::string fileChangeDiff(const json::array& changes, const std::string* cwd) {
    std::string out;
    bool first = true;
    for (const auto& change : changes) {
        if (!change.is_object())
            continue;
        const json::string* diff = platform::jsonString(change.get_object(), "diff");
        if (!diff)
            continue;
        if (!first)
            out += '\n';
        first = false;
        // A diff that brings its own file header goes in as it is. A bare one gets a header made
        // from its path: "src/a.cpp" gives "--- src/a.cpp" and "+++ src/a.cpp", with the same path
        // on both sides whatever the kind of change.
        if (diff->starts_with("diff --git") || diff->starts_with("--- ")) {
            out += *diff;
        } else {
            const std::string path = displayPath(change.get_object().if_contains("path"), cwd);
            out += "--- " + path + "\n+++ " + path + "\n";
            out += *diff;
        }
    }
    return out;
}

// The detail every tool call starts from: its input and output as Codex gave them.
Map toolDetail(const json::object& item, const std::string& type) {
    const bool image = type == "imageGeneration";
    // Image items go in as their filtered history copy. The savedPath is then set from the item
    // itself, so the detail carries the item's own value whatever the filter made of it.
    Map input = image ? extensions::images::codexItemHistory(item) : item;
    if (image)
        input["savedPath"] = platform::jsonValue(item, "savedPath");
    Map detail;
    detail["type"] = "unknown";
    // The aggregated output wins over a result, and the output stays null when there is neither.
    // It is copied out here because the input is moved into the detail right after.
    json::value output = nullptr;
    if (platform::hasValue(input, "aggregatedOutput"))
        output = input.at("aggregatedOutput");
    else if (platform::hasValue(input, "result"))
        output = input.at("result");
    detail["input"] = std::move(input);
    detail["output"] = std::move(output);
    return detail;
}

// Each of these fills in the detail of one kind of tool and gives the tool's name.
std::string shellDetail(Map& detail, const json::object& item) {
    detail["type"] = "shell";
    detail["command"] = commandText(platform::jsonValue(item, "command"));
    if (const json::string* folder = platform::jsonString(item, "cwd"))
        detail["cwd"] = *folder;
    // The test asks whether there is an exit code, not whether it is nonzero, so the 0 of a
    // successful command is kept.
    if (auto exitCode = platform::jsonInteger(item, "exitCode"))
        detail["exitCode"] = *exitCode;
    return "shell";
}

std::string editDetail(Map& detail, const json::object& item, const std::string* cwd) {
    detail["type"] = "edit";
    json::array files;
    const json::value* firstPath = nullptr;
    const json::array* changes = platform::jsonArray(item, "changes");
    if (changes) {
        for (const auto& change : *changes) {
            if (!change.is_object())
                continue;
            // The empty list marks the first change that is an object, and this must be asked
            // before the change is added. If that change has no path, filePath is "" even when
            // later changes have one.
            if (files.empty())
                firstPath = change.get_object().if_contains("path");
            files.push_back(change);
        }
    }
    detail["filePath"] = displayPath(firstPath, cwd);
    detail["files"] = files;
    const std::string diff = changes ? fileChangeDiff(*changes, cwd) : std::string();
    // Without a diff the output that toolDetail took from the item stays in place.
    if (!diff.empty()) {
        detail["unifiedDiff"] = diff;
        detail["output"] = diff;
    }
    return "apply_patch";
}

std::string searchDetail(Map& detail, const json::object& item) {
    detail["type"] = "search";
    detail["query"] = platform::jsonValue(item, "query");
    // The action replaces whatever output toolDetail found, while the whole item remains as the
    // input.
    detail["output"] = platform::jsonValue(item, "action");
    return "web_search";
}

std::string mcpDetail(Map& detail, const json::object& item, const std::string& type) {
    // The input narrows from the whole item to the call's arguments. The type stays "unknown" as
    // toolDetail set it, and the output stays too.
    detail["input"] = platform::jsonValue(item, "arguments");
    const json::string* server = platform::jsonString(item, "server");
    const json::value tool = platform::jsonValue(item, "tool");
    // Server "docs" and tool "find" give "mcp__docs__find". Without a server the tool's own name
    // is used, and without a string there either, the item's type.
    if (server)
        return "mcp__" + std::string(*server) + "__" + textOf(tool);
    if (tool.is_string())
        return std::string(tool.get_string());
    return type;
}

std::string subAgentDetail(Map& detail, const json::object& item) {
    detail["type"] = "sub_agent";
    detail["subAgentType"] = "Sub-agent";
    // A prompt describes the sub-agent best known to the item; without one the description falls
    // back to the agent's path.
    detail["description"] = platform::hasValue(item, "prompt")
                                ? item.at("prompt")
                                : platform::jsonValue(item, "agentPath");
    detail["log"] =
        platform::hasValue(item, "agentsStates") ? item.at("agentsStates") : json::value("");
    detail["actions"] = json::array();
    return "Sub-agent";
}

std::string fillToolDetail(Map& detail, const json::object& item, const std::string& type,
                           const std::string* cwd) {
    if (type == "commandExecution")
        return shellDetail(detail, item);
    if (type == "fileChange")
        return editDetail(detail, item, cwd);
    if (type == "webSearch")
        return searchDetail(detail, item);
    if (type == "mcpToolCall")
        return mcpDetail(detail, item, type);
    if (type == "collabAgentToolCall" || type == "subAgentActivity")
        return subAgentDetail(detail, item);
    // A type without a branch of its own serves as the tool's name, and its detail stays as
    // toolDetail made it, with the type "unknown" and the raw input and output.
    return type;
}

Map toolCall(const json::object& item, const std::string& id, const std::string& type,
             const std::string* cwd) {
    Map detail = toolDetail(item, type);
    const std::string name = fillToolDetail(detail, item, type, cwd);
    Map call;
    call["type"] = "tool_call";
    call["callId"] = id;
    call["name"] = name;
    call["status"] = toolStatus(item);
    call["detail"] = std::move(detail);
    // The order matches toolStatus: either of these values also makes the status "failed", so a
    // call that carries an error is not shown as running or completed. The reverse does not hold,
    // since a status text alone can mean failure.
    if (platform::hasValue(item, "error"))
        call["error"] = item.at("error");
    else if (platform::hasValue(item, "failure"))
        call["error"] = item.at("failure");
    return call;
}

Map assistantMessage(const json::object& item, const std::string& id) {
    Map message;
    message["type"] = "assistant_message";
    message["messageId"] = id;
    message["text"] = textOf(platform::jsonValue(item, "text"));
    return message;
}

// Shows questions as a finished tool call in plain text, each as its title with the options on the
// next line and a blank line between questions. The title "Color?" with the options "red" and
// "blue" gives "Color?", then "red, blue". The status is fixed and does not tell whether anyone
// has answered.
Map asyncQuestions(const json::array& questions, const std::string& id) {
    std::string text;
    bool first = true;
    for (const auto& entry : questions) {
        if (!entry.is_object())
            continue;
        const json::object& question = entry.get_object();
        if (!first)
            text += "\n\n";
        first = false;
        text += textOf(platform::jsonValue(question, "title"));
        text += "\n";
        if (const json::array* options = platform::jsonArray(question, "options"))
            text += joined(*options, ", ");
    }
    Map detail;
    detail["type"] = "plain_text";
    detail["icon"] = "brain";
    detail["text"] = text;
    Map call;
    call["type"] = "tool_call";
    call["callId"] = id;
    call["name"] = "request_user_input_async";
    call["status"] = "completed";
    call["detail"] = std::move(detail);
    return call;
}

Map userMessage(const json::object& item, const std::string& id) {
    Map message;
    message["type"] = "user_message";
    message["messageId"] = id;
    if (const json::string* clientId = platform::jsonString(item, "clientId"))
        message["clientMessageId"] = *clientId;
    std::string text;
    bool first = true;
    if (const json::array* content = platform::jsonArray(item, "content")) {
        for (const auto& part : *content) {
            if (!part.is_object())
                continue;
            // The text is built from the "text" parts alone, one per line. Parts of other types
            // leave no trace in it, so a message made up of those has an empty text.
            const json::string* partType = platform::jsonString(part.get_object(), "type");
            if (!partType || *partType != "text")
                continue;
            if (!first)
                text += '\n';
            first = false;
            text += textOf(platform::jsonValue(part.get_object(), "text"));
        }
    }
    message["text"] = text;
    return message;
}

Map reasoning(const json::object& item, const std::string& id) {
    Map reasoning;
    reasoning["type"] = "reasoning";
    reasoning["messageId"] = id;
    const json::array* parts = platform::jsonArray(item, "summary");
    // The content stands in when the summary is missing or null. An empty summary list still
    // counts as a summary and gives an empty text, without a look at the content.
    if (!platform::hasValue(item, "summary"))
        parts = platform::jsonArray(item, "content");
    reasoning["text"] = parts ? joined(*parts, "\n") : std::string();
    return reasoning;
}

Map todo(const json::array& plan) {
    json::array steps;
    for (const auto& entry : plan) {
        if (!entry.is_object())
            continue;
        const json::object& step = entry.get_object();
        const json::value status = platform::jsonValue(step, "status");
        Map todo;
        todo["text"] = platform::jsonValue(step, "step");
        todo["status"] = status;
        // The flag is true for the exact word "completed" alone; any other status, or one that is
        // no string, gives false. The status itself goes out beside it unchanged.
        todo["completed"] = status.is_string() && status.get_string() == "completed";
        steps.push_back(std::move(todo));
    }
    Map todo;
    todo["type"] = "todo";
    todo["items"] = std::move(steps);
    return todo;
}

// The state a phone shows for a turn, or none for a status it does not know.
std::optional<Map> turnState(const json::object& turn) {
    const json::string* status = platform::jsonString(turn, "status");
    if (!status || !isOneOf(*status, {"completed", "failed", "interrupted", "inProgress"}))
        return std::nullopt;
    Map state;
    state["status"] = *status;
    // Phones get a fixed message for a failed turn; the turn's own error is not passed on.
    if (*status == "failed")
        state["error"] = failedTurnMessage;
    return state;
}

Map timelineCursor(const std::string& epoch, std::int64_t seq) {
    return {{"epoch", epoch}, {"seq", seq}};
}

// A Codex item as the timeline first records it, before its projection and number.
// One item as the timeline records it. `item` lies in the read thread, which outlives the
// projection, or among the record's own copies of live items.
struct Recorded {
    std::string key;
    const Map* item = nullptr;
    std::string turnId;
    json::value timestamp;
};

// Recorded items by id in order of first sight; a later copy of an item takes its place.
class RecordedItems {
public:
    // An item of the thread, whose time replaces an earlier copy's.
    void add(Recorded each) { record(std::move(each), false); }
    // A live item, which keeps the time of an earlier copy. It is copied: the live state may
    // change while the timeline is projected.
    void addLive(Recorded each, const Map& item) {
        each.item = &m_liveCopies.emplace_back(item);
        record(std::move(each), true);
    }
    // The list is open to change because numberedEntries moves the turn ids out of it. Whatever
    // else needs those ids has to run before that.
    std::vector<Recorded>& all() { return m_items; }

private:
    void record(Recorded each, bool keepTimestamp) {
        // A known item keeps its place in the list and takes the newer content and turn. If the
        // thread gave "i1" the third place and the time 10:00, a live copy of "i1" stays third,
        // shows the live content and keeps 10:00.
        auto found = m_index.find(each.key);
        if (found == m_index.end()) {
            m_index.emplace(each.key, m_items.size());
            m_items.push_back(std::move(each));
            return;
        }
        Recorded& earlier = m_items[found->second];
        earlier.item = each.item;
        earlier.turnId = std::move(each.turnId);
        // Live copies arrive without a time, so taking theirs would wipe the one the thread gave.
        if (!keepTimestamp)
            earlier.timestamp = std::move(each.timestamp);
    }

    std::vector<Recorded> m_items;
    // The index holds positions rather than pointers, because the vector may move its elements as
    // it grows. No item is removed from the list, so a position stays right.
    std::unordered_map<std::string, std::size_t> m_index;
    // The records point at these copies. A deque leaves its elements where they are when more are
    // appended at the end; a vector could move them and leave the earlier pointers dangling.
    std::deque<Map> m_liveCopies;
};

// An agent's live items, which the timeline shows over the thread's copies until the thread
// catches up with them.
class AgentLiveItems {
public:
    AgentLiveItems(LiveState& live, const std::string& agentId)
        : m_live(live)
        , m_agentId(agentId) {
        // The lookup uses find so that reading a timeline adds no empty entry for an agent without
        // live items. The pointer leads into the live state itself, so it holds for as long as the
        // agent's entry stays there; projectThread uses it without suspending.
        auto found = live.liveItems.find(agentId);
        m_items = found == live.liveItems.end() ? nullptr : &found->second;
    }

    // The thread caught up with a completed live item: the live copy can go.
    void dropCaughtUp(const std::string& itemId, const Map& threadItem) {
        const std::string liveKey = m_agentId + ":" + itemId;
        // A live item that is not marked as completed stays, even if the thread already has a
        // copy, since further notifications may still change it.
        if (!m_items || !m_live.completedLiveKeys.contains(liveKey))
            return;
        const Map* liveItem = m_items->find(itemId);
        if (!liveItem)
            return;
        const json::string* liveStatus = platform::jsonString(*liveItem, "status");
        const json::string* threadStatus = platform::jsonString(threadItem, "status");
        // Two completed copies count as caught up even if their contents differ, and the thread's
        // copy then wins. Items without that status on both sides, such as messages that carry
        // none, must have the same JSON text.
        const bool bothCompleted = liveStatus && *liveStatus == "completed" && threadStatus &&
                                   *threadStatus == "completed";
        if (bothCompleted || platform::dumpJson(*liveItem) == platform::dumpJson(threadItem)) {
            // The turn is read from the thread from now on; a later notification of the item
            // records it again.
            m_items->erase(itemId);
            m_live.completedLiveKeys.erase(liveKey);
            m_live.itemTurns.erase(liveKey);
        }
    }

    // Every live item, in its notification's turn or else in the thread's own id.
    void recordOver(RecordedItems& recorded, const std::string& threadId) const {
        if (!m_items)
            return;
        // This runs after the thread's items are recorded: a live copy then replaces the content
        // of an item the thread has, and items the thread lacks line up behind it. The null
        // timestamp leaves the time to the earlier copy or to the item's own fields.
        for (const auto& [key, item] : *m_items) {
            auto turn = m_live.itemTurns.find(m_agentId + ":" + key);
            recorded.addLive({.key = key,
                              .turnId = turn != m_live.itemTurns.end() ? turn->second : threadId,
                              .timestamp = nullptr},
                             item);
        }
    }

private:
    LiveState& m_live;
    const std::string& m_agentId;
    LiveItems* m_items = nullptr;
};

// Records the thread's items in turn order, each with its own time or else its turn's.
void recordThreadItems(RecordedItems& recorded, const Map& thread, AgentLiveItems& live) {
    const json::array* turns = platform::jsonArray(thread, "turns");
    if (!turns)
        return;
    for (const auto& turnValue : *turns) {
        if (!turnValue.is_object())
            continue;
        const json::object& turn = turnValue.get_object();
        const std::string turnId = textOf(platform::jsonValue(turn, "id"));
        // The turn's time is worked out once and lent to each of its items that has no usable time
        // of its own. It may be null itself, and then the entry has no time.
        const json::value turnTime = timelineTimestamp(turn);
        const json::array* items = platform::jsonArray(turn, "items");
        if (!items)
            continue;
        for (const auto& itemValue : *items) {
            if (!itemValue.is_object())
                continue;
            const Map& item = itemValue.get_object();
            const std::string key = textOf(platform::jsonValue(item, "id"));
            json::value time = timelineTimestamp(item);
            if (time.is_null())
                time = turnTime;
            recorded.add(
                {.key = key, .item = &item, .turnId = turnId, .timestamp = std::move(time)});
            // Dropping here, before recordOver runs, is what lets the thread's copy show: a live
            // copy dropped later would already have covered it.
            live.dropCaughtUp(key, item);
        }
    }
}

// Hands the turn engine the recorded items and their turns by id. The pointers lead into the read
// thread or the live copies and hold while the record does. It has to run before numberedEntries,
// which moves the turn ids away.
void reconcileAnswers(TurnEngine& turns, const std::string& agentId,
                      const std::vector<Recorded>& recorded) {
    std::map<std::string, const Map*> items;
    std::map<std::string, std::string> itemTurns;
    for (const Recorded& each : recorded) {
        items.emplace(each.key, each.item);
        itemTurns.emplace(each.key, each.turnId);
    }
    turns.reconcileAsyncAnswerReceipts(agentId, items, itemTurns);
}

// The projected entries of the recorded items, each under the number of its first sight.
HistoryReader::Entries numberedEntries(SessionService& service, const std::string& agentId,
                                       std::vector<Recorded>& recorded) {
    // The numbers live in the service and outlast this read, which is why an item has the same
    // number in each later read and a phone's cursor keeps its meaning.
    auto& numbers = service.live().sequenceNumbers[agentId];
    const json::string* cwdText = platform::jsonString(service.agent(agentId), "cwd");
    const std::string cwd = cwdText ? std::string(*cwdText) : std::string();
    HistoryReader::Entries entries;
    entries.reserve(recorded.size());
    for (Recorded& each : recorded) {
        // The engine gets the raw item, on each projection and not just at first sight, so the
        // same item reaches it again and again.
        service.turns().receiveAsyncQuestion(agentId, *each.item, true);
        Map item = projectTimelineItem(*each.item, cwdText ? &cwd : nullptr);
        auto number = numbers.find(each.key);
        // With three items known, a new one gets number 4; the size is taken before the new key
        // goes in. Numbers stay distinct as long as no key is removed from the map, so an item
        // that vanishes from the thread must keep its entry.
        if (number == numbers.end())
            number = numbers.emplace(each.key, std::int64_t(numbers.size()) + 1).first;
        // A time in the shown copy wins. The recorded one fills in when that copy has none, as
        // with a live item whose thread copy had a time.
        json::value timestamp = timelineTimestamp(*each.item);
        if (timestamp.is_null())
            timestamp = each.timestamp;
        entries.push_back({.seq = number->second,
                           .itemId = each.key,
                           .turnId = std::move(each.turnId),
                           .timestamp = std::move(timestamp),
                           .item = std::move(item)});
    }
    // The record follows the thread's order, the numbers follow first sight, and the two can
    // differ: an item that turns up late between items 1 and 2 gets number 3 and moves to the end.
    // The binary search in selectWindow relies on this order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const TimelineEntry& a, const TimelineEntry& b) { return a.seq < b.seq; });
    return entries;
}

enum class Direction { tail, before, after };

std::string_view directionName(Direction direction) {
    switch (direction) {
    case Direction::before:
        return "before";
    case Direction::after:
        return "after";
    // The tail is named here instead of a default, so that compilers that warn about unhandled
    // enum values point at this switch when a direction is added.
    case Direction::tail:
        break;
    }
    return "tail";
}

struct TimelineQuery {
    Direction direction = Direction::tail;
    std::int64_t limit = defaultLimit;
    // A position in this run's numbering, not an entry: 0 lies before the first entry and the
    // window's next number after the last, so any integer of this epoch will do.
    std::optional<std::int64_t> cursor;
    bool collapse = false;
    json::value projection;
};

std::optional<std::int64_t> readCursor(const Map& message, const std::string& epoch) {
    const json::value* cursor = message.if_contains("cursor");
    // No cursor and a null cursor mean the same. Anything else must be complete, as a partial
    // cursor is an error and not a missing one.
    if (!cursor || cursor->is_null())
        return std::nullopt;
    const json::object* fields = cursor->if_object();
    const json::string* cursorEpoch = fields ? platform::jsonString(*fields, "epoch") : nullptr;
    const auto seq = fields ? platform::jsonInteger(*fields, "seq") : std::nullopt;
    // Numbers mean something within one epoch alone, so a cursor of another epoch is refused
    // rather than applied to entries it was not made for. A cursor that is no object fails here
    // too, since neither field can be read from it.
    if (!cursorEpoch || *cursorEpoch != epoch || !seq)
        throw RuntimeException("invalid_cursor");
    return seq;
}

TimelineQuery readTimelineQuery(const Map& message, const std::string& epoch) {
    TimelineQuery query;
    const json::value directionValue = platform::jsonValue(message, "direction");
    const std::string direction =
        directionValue.is_null() ? std::string("tail") : textOf(directionValue);
    // A missing limit gives 100, while 0 or -5 gives 1 and 500 gives 200. The result is at least
    // 1, so selectWindow can turn it into an unsigned size.
    query.limit = std::clamp<std::int64_t>(
        platform::jsonInteger(message, "limit").value_or(defaultLimit), 1, maxLimit);
    // The cursor is checked for every direction, so a bad one is an error even for the tail, whose
    // window does not depend on it.
    query.cursor = readCursor(message, epoch);
    if (direction == "before" || direction == "after") {
        // Both directions count from the cursor, and selectWindow reads it without asking again
        // whether there is one.
        if (!query.cursor)
            throw RuntimeException("invalid_cursor");
        query.direction = direction == "before" ? Direction::before : Direction::after;
    } else if (direction != "tail") {
        throw RuntimeException("invalid_direction");
    }
    query.collapse = platform::jsonBool(message, "deferDetails") == true;
    // The projection does not change what is selected or how items are shown; it goes back in the
    // reply as the phone sent it.
    query.projection = platform::hasValue(message, "projection") ? message.at("projection")
                                                                 : json::value("projected");
    return query;
}

using Window = std::span<const TimelineEntry>;

// The entries the query asks for; `entries` are sorted by their distinct numbers.
Window selectWindow(const HistoryReader::Entries& entries, const TimelineQuery& query) {
    // The window is a view into the entries, not a copy. The entries must outlive it and must not
    // change while it is in use.
    const Window all(entries);
    const auto limit = std::size_t(query.limit);
    // How many entries lead with a number that `leads` holds for.
    const auto leading = [&](auto leads) {
        // The search halves the range each time, which is right just for sorted entries: the
        // predicate must hold for a leading run and for nothing after it.
        return std::size_t(std::partition_point(all.begin(), all.end(), leads) - all.begin());
    };
    switch (query.direction) {
    case Direction::before: {
        const std::size_t end =
            leading([&](const auto& entry) { return entry.seq < *query.cursor; });
        // With entries 1 to 10, cursor 8 and limit 3, seven entries lie before the cursor and the
        // window holds 5, 6 and 7. With cursor 3 there are two, and the smaller count keeps the
        // start from going below zero.
        const std::size_t count = std::min(end, limit);
        return all.subspan(end - count, count);
    }
    case Direction::after: {
        const std::size_t start =
            leading([&](const auto& entry) { return entry.seq <= *query.cursor; });
        // With entries 1 to 10, cursor 8 and limit 3, the window starts behind the eighth entry
        // and holds 9 and 10. A cursor at or past the last number gives an empty window.
        return all.subspan(start, std::min(all.size() - start, limit));
    }
    case Direction::tail:
        break;
    }
    return all.last(std::min(all.size(), limit));
}

// The entry as phones read it.
Map entryJson(const TimelineEntry& entry, const std::string& epoch, Map item) {
    Map json;
    // Each entry stands for a single item, so its range starts and ends at its own number.
    json["seqStart"] = entry.seq;
    json["seqEnd"] = entry.seq;
    json["seq"] = entry.seq;
    json["epoch"] = epoch;
    json["turnId"] = entry.turnId;
    json["timestamp"] = entry.timestamp;
    json["item"] = std::move(item);
    return json;
}

struct TurnStates {
    Map states;
    json::array emptyTurns;
};

// The states of the turns the window shows entries of, in the thread's order.
Map windowTurnStates(const json::array& turns, Window window) {
    // The set holds views of the turn ids inside the entries, which outlive this call.
    std::set<std::string_view> shown;
    for (const TimelineEntry& entry : window)
        shown.insert(entry.turnId);
    Map states;
    for (const auto& turnValue : turns) {
        const json::object* turn = turnValue.if_object();
        const json::string* id = turn ? platform::jsonString(*turn, "id") : nullptr;
        if (!id || !shown.contains(std::string_view(*id)))
            continue;
        // A turn with a status that turnState does not know is left out, rather than sent with a
        // state phones cannot read.
        if (auto state = turnState(*turn))
            states[*id] = std::move(*state);
    }
    return states;
}

// A last turn that failed or was interrupted before any item would show nowhere: the tail
// shows it as an empty turn.
void addEmptyLastTurn(TurnStates& states, const json::array& turns,
                      const HistoryReader::Entries& entries) {
    const json::object* last = turns.empty() ? nullptr : turns.back().if_object();
    const json::string* lastId = last ? platform::jsonString(*last, "id") : nullptr;
    const json::string* lastStatus = last ? platform::jsonString(*last, "status") : nullptr;
    if (!lastId || !lastStatus || (*lastStatus != "failed" && *lastStatus != "interrupted"))
        return;
    // All entries are searched, not just the window's: a turn whose items lie outside the window
    // is not empty.
    const bool hasEntries = std::any_of(entries.begin(), entries.end(), [&](const auto& entry) {
        return entry.turnId == std::string_view(*lastId);
    });
    if (hasEntries)
        return;
    // The state is there to take: the check above let through just "failed" and "interrupted", and
    // turnState knows both. A status added to that check must be known to turnState as well.
    Map state = *turnState(*last);
    states.states[*lastId] = state;
    Map emptyTurn;
    emptyTurn["id"] = *lastId;
    // The empty turn carries its id together with the members of its state, so a failed one looks
    // like {id, status, error}.
    for (const auto& member : state)
        emptyTurn[member.key()] = member.value();
    states.emptyTurns.push_back(std::move(emptyTurn));
}

TurnStates turnStates(const Map& thread, const HistoryReader::Entries& entries, Window window,
                      const TimelineQuery& query) {
    TurnStates states;
    const json::array* turns = platform::jsonArray(thread, "turns");
    if (!turns)
        return states;
    states.states = windowTurnStates(*turns, window);
    // The empty turn belongs to the newest end of the timeline, so it goes out with a tail read
    // without a cursor and not with pages before or after one.
    if (query.direction == Direction::tail && !query.cursor)
        addEmptyLastTurn(states, *turns, entries);
    return states;
}

// What a timeline reply is made of; `sent` holds the window's entries as phones read them.
struct TimelineParts {
    // The references point at locals of timeline and at the service's epoch, so the parts serve
    // for building one reply and must not be kept.
    const std::string& agentId;
    Map agent;
    const std::string& epoch;
    const TimelineQuery& query;
    const HistoryReader::Entries& entries;
    Window window;
    json::array sent;
    TurnStates turns;
};

Map timelineReply(TimelineParts parts) {
    const HistoryReader::Entries& entries = parts.entries;
    const Window window = parts.window;
    Map reply;
    reply["agentId"] = parts.agentId;
    reply["agent"] = std::move(parts.agent);
    reply["direction"] = directionName(parts.query.direction);
    reply["projection"] = parts.query.projection;
    reply["epoch"] = parts.epoch;
    reply["reset"] = false;
    reply["staleCursor"] = false;
    reply["gap"] = false;
    // The bounds describe the whole timeline and not the window sent. Entries numbered 1 to 7 give
    // 1, 7 and a next number of 8; with no entries they are 0, 0 and 1.
    const std::int64_t minSeq = entries.empty() ? 0 : entries.front().seq;
    const std::int64_t maxSeq = entries.empty() ? 0 : entries.back().seq;
    reply["window"] = Map{{"minSeq", minSeq}, {"maxSeq", maxSeq}, {"nextSeq", maxSeq + 1}};
    // An empty window has no first or last entry to make cursors from or to compare, and calling
    // front or back on it would be undefined.
    if (window.empty()) {
        reply["startCursor"] = nullptr;
        reply["endCursor"] = nullptr;
        reply["hasOlder"] = false;
        reply["hasNewer"] = false;
    } else {
        reply["startCursor"] = timelineCursor(parts.epoch, window.front().seq);
        reply["endCursor"] = timelineCursor(parts.epoch, window.back().seq);
        // The addresses are compared, which works because the window is a view into these very
        // entries. If it held copies, both flags would be true for any window.
        reply["hasOlder"] = &window.front() != &entries.front();
        reply["hasNewer"] = &window.back() != &entries.back();
    }
    reply["entries"] = std::move(parts.sent);
    reply["turnStates"] = std::move(parts.turns.states);
    // The key is there just when a turn was added; its absence means there is none.
    if (!parts.turns.emptyTurns.empty())
        reply["emptyTurns"] = std::move(parts.turns.emptyTurns);
    reply["error"] = nullptr;
    return reply;
}

} // namespace

json::value timelineTimestamp(const json::object& object) {
    for (std::string_view key : {"createdAt", "timestamp", "startedAt"}) {
        if (const json::value* value = object.if_contains(key)) {
            // A value that gives no time does not end the search: the next key is tried, and after
            // these the millisecond fields.
            json::value text = iso(*value);
            if (!text.is_null())
                return text;
        }
    }
    for (std::string_view key : {"startedAtMs", "completedAtMs"}) {
        const json::value* value = object.if_contains(key);
        if (!value || !value->is_number())
            continue;
        const double ms = value->to_number<double>();
        // Values that are not finite or too large are passed over for the next key. The check must
        // stand before the cast below, since casting a double that does not fit a qint64 is
        // undefined.
        if (!std::isfinite(ms) || std::fabs(ms) > maxMilliseconds)
            continue;
        // Fractions of a millisecond are cut toward zero: 1500.9 is read as 1500 ms after the
        // epoch, in UTC.
        return json::string(isoText(
            QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::trunc(ms)), QTimeZone::utc())));
    }
    return nullptr;
}

Map projectTimelineItem(const json::object& item, const std::string* cwd) {
    const std::string id = textOf(platform::jsonValue(item, "id"));
    const std::string type = textOf(platform::jsonValue(item, "type"));
    if (type == "userMessage")
        return userMessage(item, id);
    if (type == "agentMessage") {
        const json::string* delivery = platform::jsonString(item, "delivery");
        const json::array* questions = platform::jsonArray(item, "questions");
        // An agent message becomes a question call when it is marked "async" and also has a list
        // of questions. If either is missing it is shown as a plain message.
        if (delivery && *delivery == "async" && questions)
            return asyncQuestions(*questions, id);
        return assistantMessage(item, id);
    }
    if (type == "reasoning")
        return reasoning(item, id);
    if (type == "contextCompaction")
        return {{"type", "compaction"}};
    if (type == "plan") {
        const json::array* plan = platform::jsonArray(item, "plan");
        // A plan item without a list of steps is shown by its text, as an assistant message.
        return plan ? todo(*plan) : assistantMessage(item, id);
    }
    // Every type not handled above ends up as a tool call, so an unfamiliar item still appears in
    // the timeline.
    return toolCall(item, id, type, cwd);
}

HistoryReader::Entries HistoryReader::projectThread(const std::string& agentId, const Map& thread) {
    RecordedItems recorded;
    AgentLiveItems live(m_service.live(), agentId);
    // The order of these steps matters. The thread's items come first and clear the live copies it
    // caught up with, the remaining live items then go over them, the answers are matched while
    // the records still hold their turn ids, and the numbering comes last because it takes those
    // ids away.
    recordThreadItems(recorded, thread, live);
    live.recordOver(recorded, textOf(platform::jsonValue(thread, "id")));
    reconcileAnswers(m_service.turns(), agentId, recorded.all());
    return numberedEntries(m_service, agentId, recorded.all());
}

// The thread's own preview, else the first user message's title; whether the memory changed.
bool HistoryReader::rememberThreadPreview(const std::string& handle, const Map& thread) {
    const json::value preview = platform::jsonValue(thread, "preview");
    const bool blankPreview =
        !preview.is_string() || platform::toQString(preview.get_string()).trimmed().isEmpty();
    // A preview that is missing, no string or all blanks does not count. The turns are searched
    // for a fallback title in that case alone.
    if (!blankPreview)
        return rememberTitlePreview(handle, preview);
    marquell::SessionTitleFallbacks fallbacks;
    fallbacks.rememberHistory(platform::jsonValue(thread, "turns"));
    if (auto fallback = fallbacks[marquell::SessionTitleFallbacks::threadKey])
        return rememberTitlePreview(handle, json::value(*fallback));
    return false;
}

QCoro::Task<SharedThread> HistoryReader::readTimelineThread(std::string agentId) {
    const Map& before = m_service.agent(agentId);
    // Title and source are copied before the first suspension, so that a change made during the
    // reads shows up in the comparison below.
    const json::value noteTitle = platform::jsonValue(before, "title");
    const json::value noteSource = platform::jsonValue(before, "titleSource");
    co_await m_service.activitySource().refresh();
    auto read = readThreadForAgent(agentId);
    SharedThread thread = co_await std::move(read);

    // A title set while the thread was read wins over the thread's name.
    Map* record = &m_service.agent(agentId);
    // The record was looked up anew after the reads, as the reference taken before them need not
    // hold across a suspension.
    const bool previewChanged = rememberThreadPreview(SessionService::threadId(*record), *thread);
    const bool titleUntouched = platform::jsonValue(*record, "title") == noteTitle &&
                                platform::jsonValue(*record, "titleSource") == noteSource;
    // The order of the two conditions counts: applying the title changes the record, so it must
    // not be reached when someone set a title in the meantime.
    if (titleUntouched &&
        marquell::applyNativeSessionTitle(*record, platform::jsonValue(*thread, "name"))) {
        co_await m_service.store().save();
        // Saving suspends as well, so the record is looked up again before the change is
        // announced.
        record = &m_service.agent(agentId);
        m_service.changed(*record);
    } else if (previewChanged) {
        // A new preview alone is announced without saving the store here. When the title changed
        // too, the one announcement above covers both.
        m_service.changed(*record);
    }
    co_return thread;
}

QCoro::Task<Map> HistoryReader::timeline(Map message) {
    const std::string agentId = requiredString(message, "agentId");
    // Threads outside the system's agents have no timeline here; fetchNative serves them.
    if (agentId.starts_with(nativePrefix))
        throw RuntimeException("native_history_requires_thread_read");
    auto read = readTimelineThread(agentId);
    // The coroutine keeps its own hold on the thread, because the reference below and the item
    // pointers of the projection lead into it.
    const SharedThread shared = co_await std::move(read);
    const Map& thread = *shared;
    // From here on nothing suspends, so the entries, the window over them and the references in
    // the reply parts all describe one state of the agent.
    const Entries entries = projectThread(agentId, thread);
    const std::string& epoch = m_service.epoch();
    const TimelineQuery query = readTimelineQuery(message, epoch);
    const Window window = selectWindow(entries, query);

    json::array sent;
    sent.reserve(window.size());
    // Just the entries in the window are bounded, so the work here grows with the limit and not
    // with the length of the history.
    for (const TimelineEntry& entry : window)
        sent.push_back(entryJson(
            entry, epoch, boundHistoryItem(agentId, entry.itemId, entry.item, query.collapse)));
    TurnStates turns = turnStates(thread, entries, window, query);
    // The agent is looked up after the read, so the reply already shows a title that
    // readTimelineThread took from the thread.
    co_return timelineReply({.agentId = agentId,
                             .agent = m_service.projectManagedAgent(m_service.agent(agentId)),
                             .epoch = epoch,
                             .query = query,
                             .entries = entries,
                             .window = window,
                             .sent = std::move(sent),
                             .turns = std::move(turns)});
}

} // namespace tolvane::session
