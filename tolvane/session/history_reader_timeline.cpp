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

std::string textOf(const json::value& value) {
    if (value.is_string())
        return std::string(value.get_string());
    if (value.is_null())
        return {};
    return platform::dumpJson(value);
}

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

bool present(const json::object& object, std::string_view key) {
    return platform::hasValue(object, key);
}

// A path inside the agent's folder relative to it; any other string unchanged; else "".
std::string displayPath(const json::value* path, const std::string* cwd) {
    if (!path || !path->is_string())
        return {};
    const std::string raw(path->get_string());
    if (!cwd || cwd->empty())
        return raw;
    const QString target = QDir::cleanPath(QDir::fromNativeSeparators(platform::toQString(raw)));
    QString root = QDir::cleanPath(QDir::fromNativeSeparators(platform::toQString(*cwd)));
    if (!root.endsWith(QLatin1Char('/')))
        root += QLatin1Char('/');
    if (target.size() > root.size() && target.startsWith(root, platform::hostPathCaseSensitivity()))
        return target.mid(root.size()).toStdString();
    return raw;
}

std::string toolStatus(const json::object& item) {
    if (present(item, "error") || present(item, "failure"))
        return "failed";
    const json::value* raw = item.if_contains("status");
    const std::string text =
        raw ? QString::fromStdString(textOf(*raw)).trimmed().toLower().toStdString() : "";
    if (isOneOf(text, {"failed", "failure", "error", "errored", "rejected", "denied", "declined"}))
        return "failed";
    if (isOneOf(text, {"canceled", "cancelled", "interrupted", "aborted"}))
        return "canceled";
    if (text.empty() || isOneOf(text, {"completed", "complete", "done", "success", "succeeded"}))
        return "completed";
    return "running";
}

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

Map toolCall(const json::object& item, const std::string& id, const std::string& type,
             const std::string* cwd) {
    const bool image = type == "imageGeneration";
    Map input = image ? extensions::images::codexItemHistory(item) : item;
    if (image)
        input["savedPath"] = platform::jsonValue(item, "savedPath");
    Map detail;
    detail["type"] = "unknown";
    json::value output = nullptr;
    if (present(input, "aggregatedOutput"))
        output = input.at("aggregatedOutput");
    else if (present(input, "result"))
        output = input.at("result");
    detail["input"] = std::move(input);
    detail["output"] = std::move(output);

    std::string name = type;
    if (type == "commandExecution") {
        name = "shell";
        detail["type"] = "shell";
        detail["command"] = commandText(platform::jsonValue(item, "command"));
        if (const json::string* folder = platform::jsonString(item, "cwd"))
            detail["cwd"] = *folder;
        if (auto exitCode = platform::jsonInteger(item, "exitCode"))
            detail["exitCode"] = *exitCode;
    } else if (type == "fileChange") {
        name = "apply_patch";
        detail["type"] = "edit";
        json::array files;
        const json::value* firstPath = nullptr;
        if (const json::array* changes = platform::jsonArray(item, "changes")) {
            for (const auto& change : *changes) {
                if (!change.is_object())
                    continue;
                if (files.empty())
                    firstPath = change.get_object().if_contains("path");
                files.push_back(change);
            }
        }
        detail["filePath"] = displayPath(firstPath, cwd);
        detail["files"] = files;
        const json::array* changes = platform::jsonArray(item, "changes");
        const std::string diff = changes ? fileChangeDiff(*changes, cwd) : std::string();
        if (!diff.empty()) {
            detail["unifiedDiff"] = diff;
            detail["output"] = diff;
        }
    } else if (type == "webSearch") {
        name = "web_search";
        detail["type"] = "search";
        detail["query"] = platform::jsonValue(item, "query");
        detail["output"] = platform::jsonValue(item, "action");
    } else if (type == "mcpToolCall") {
        const json::string* server = platform::jsonString(item, "server");
        const json::value tool = platform::jsonValue(item, "tool");
        if (server)
            name = "mcp__" + std::string(*server) + "__" + textOf(tool);
        else if (tool.is_string())
            name = std::string(tool.get_string());
        detail["input"] = platform::jsonValue(item, "arguments");
    } else if (type == "collabAgentToolCall" || type == "subAgentActivity") {
        name = "Sub-agent";
        detail["type"] = "sub_agent";
        detail["subAgentType"] = "Sub-agent";
        detail["description"] =
            present(item, "prompt") ? item.at("prompt") : platform::jsonValue(item, "agentPath");
        detail["log"] = present(item, "agentsStates") ? item.at("agentsStates") : json::value("");
        detail["actions"] = json::array();
    }

    Map call;
    call["type"] = "tool_call";
    call["callId"] = id;
    call["name"] = name;
    call["status"] = toolStatus(item);
    call["detail"] = std::move(detail);
    if (present(item, "error"))
        call["error"] = item.at("error");
    else if (present(item, "failure"))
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

// The state a phone shows for a turn, or none for a status it does not know.
std::optional<Map> turnState(const json::object& turn) {
    const json::string* status = platform::jsonString(turn, "status");
    if (!status || !isOneOf(*status, {"completed", "failed", "interrupted", "inProgress"}))
        return std::nullopt;
    Map state;
    state["status"] = *status;
    if (*status == "failed")
        state["error"] = failedTurnMessage;
    return state;
}

Map timelineCursor(const std::string& epoch, std::int64_t seq) {
    return {{"epoch", epoch}, {"seq", seq}};
}

Map window(std::int64_t minSeq, std::int64_t maxSeq) {
    return {{"minSeq", minSeq}, {"maxSeq", maxSeq}, {"nextSeq", maxSeq + 1}};
}

struct Recorded {
    std::string key;
    Map item;
    std::string turnId;
    json::value timestamp;
};

} // namespace

json::value timelineTimestamp(const json::object& object) {
    for (std::string_view key : {"createdAt", "timestamp", "startedAt"}) {
        if (const json::value* value = object.if_contains(key)) {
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
        if (!std::isfinite(ms) || std::fabs(ms) > maxMilliseconds)
            continue;
        return json::string(isoText(
            QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::trunc(ms)), QTimeZone::utc())));
    }
    return nullptr;
}

Map projectTimelineItem(const json::object& item, const std::string* cwd) {
    const std::string id = textOf(platform::jsonValue(item, "id"));
    const std::string type = textOf(platform::jsonValue(item, "type"));
    if (type == "userMessage") {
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
    if (type == "agentMessage") {
        const json::string* delivery = platform::jsonString(item, "delivery");
        const json::array* questions = platform::jsonArray(item, "questions");
        if (delivery && *delivery == "async" && questions)
            return asyncQuestions(*questions, id);
        return assistantMessage(item, id);
    }
    if (type == "reasoning") {
        Map reasoning;
        reasoning["type"] = "reasoning";
        reasoning["messageId"] = id;
        const json::array* parts = platform::jsonArray(item, "summary");
        if (!present(item, "summary"))
            parts = platform::jsonArray(item, "content");
        reasoning["text"] = parts ? joined(*parts, "\n") : std::string();
        return reasoning;
    }
    if (type == "contextCompaction")
        return {{"type", "compaction"}};
    if (type == "plan") {
        const json::array* plan = platform::jsonArray(item, "plan");
        if (!plan)
            return assistantMessage(item, id);
        json::array steps;
        for (const auto& entry : *plan) {
            if (!entry.is_object())
                continue;
            const json::object& step = entry.get_object();
            const json::value status = platform::jsonValue(step, "status");
            Map todo;
            todo["text"] = platform::jsonValue(step, "step");
            todo["status"] = status;
            todo["completed"] = status.is_string() && status.get_string() == "completed";
            steps.push_back(std::move(todo));
        }
        Map todo;
        todo["type"] = "todo";
        todo["items"] = std::move(steps);
        return todo;
    }
    return toolCall(item, id, type, cwd);
}

HistoryReader::Entries HistoryReader::projectThread(const std::string& agentId, const Map& thread) {
    LiveState& live = m_service.live();
    auto& numbers = live.sequenceNumbers[agentId];
    auto liveAgent = live.liveItems.find(agentId);

    std::vector<Recorded> recorded;
    std::unordered_map<std::string, std::size_t> index;
    auto record = [&](std::string key, Map item, std::string turnId, json::value timestamp,
                      bool keepTimestamp) {
        auto found = index.find(key);
        if (found == index.end()) {
            index.emplace(key, recorded.size());
            recorded.push_back(
                {std::move(key), std::move(item), std::move(turnId), std::move(timestamp)});
            return;
        }
        Recorded& earlier = recorded[found->second];
        earlier.item = std::move(item);
        earlier.turnId = std::move(turnId);
        if (!keepTimestamp)
            earlier.timestamp = std::move(timestamp);
    };

    if (const json::array* turns = platform::jsonArray(thread, "turns")) {
        for (const auto& turnValue : *turns) {
            if (!turnValue.is_object())
                continue;
            const json::object& turn = turnValue.get_object();
            const std::string turnId = textOf(platform::jsonValue(turn, "id"));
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
                record(key, item, turnId, std::move(time), false);

                // The thread caught up with a completed live item: the live copy can go.
                const std::string liveKey = agentId + ":" + key;
                if (liveAgent == live.liveItems.end() || !live.completedLiveKeys.contains(liveKey))
                    continue;
                const Map* liveItem = liveAgent->second.find(key);
                if (!liveItem)
                    continue;
                const json::string* liveStatus = platform::jsonString(*liveItem, "status");
                const json::string* threadStatus = platform::jsonString(item, "status");
                const bool bothCompleted = liveStatus && *liveStatus == "completed" &&
                                           threadStatus && *threadStatus == "completed";
                if (bothCompleted ||
                    platform::dumpJson(*liveItem) == platform::dumpJson(json::value(item))) {
                    liveAgent->second.erase(key);
                    live.completedLiveKeys.erase(liveKey);
                }
            }
        }
    }
    const std::string threadOwnId = textOf(platform::jsonValue(thread, "id"));
    if (liveAgent != live.liveItems.end()) {
        for (const auto& [key, item] : liveAgent->second) {
            auto turn = live.itemTurns.find(agentId + ":" + key);
            record(key, item, turn != live.itemTurns.end() ? turn->second : threadOwnId, nullptr,
                   true);
        }
    }

    {
        std::map<std::string, Map> items;
        std::map<std::string, std::string> itemTurns;
        for (const Recorded& each : recorded) {
            items.emplace(each.key, each.item);
            itemTurns.emplace(each.key, each.turnId);
        }
        m_service.turns().reconcileAsyncAnswerReceipts(agentId, items, itemTurns);
    }

    const Map& stored = m_service.agent(agentId);
    const json::string* cwdText = platform::jsonString(stored, "cwd");
    const std::string cwd = cwdText ? std::string(*cwdText) : std::string();
    Entries entries;
    entries.reserve(recorded.size());
    for (Recorded& each : recorded) {
        m_service.turns().receiveAsyncQuestion(agentId, each.item, true);
        Map item = projectTimelineItem(each.item, cwdText ? &cwd : nullptr);
        auto number = numbers.find(each.key);
        if (number == numbers.end())
            number = numbers.emplace(each.key, std::int64_t(numbers.size()) + 1).first;
        json::value timestamp = timelineTimestamp(each.item);
        if (timestamp.is_null())
            timestamp = each.timestamp;
        Map entry;
        entry["seqStart"] = number->second;
        entry["seqEnd"] = number->second;
        entry["seq"] = number->second;
        entry["epoch"] = m_service.epoch();
        entry["turnId"] = each.turnId;
        entry["timestamp"] = std::move(timestamp);
        entry["item"] = std::move(item);
        entries.push_back(std::move(entry));
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Map& a, const Map& b) {
        return a.at("seqStart").as_int64() < b.at("seqStart").as_int64();
    });
    return entries;
}

QCoro::Task<Map> HistoryReader::timeline(Map message) {
    const std::string agentId = requiredString(message, "agentId");
    if (agentId.starts_with(nativePrefix))
        throw RuntimeException("native_history_requires_thread_read");
    const Map& before = m_service.agent(agentId);
    const json::value noteTitle = platform::jsonValue(before, "title");
    const json::value noteSource = platform::jsonValue(before, "titleSource");

    co_await m_service.activitySource().refresh();
    Map thread = co_await readThreadForAgent(agentId);

    // Titles and previews: the thread's own preview, else the first user message's title.
    Map* record = &m_service.agent(agentId);
    const std::string handle = SessionService::threadId(*record);
    bool previewChanged = false;
    const json::value preview = platform::jsonValue(thread, "preview");
    const bool blankPreview =
        !preview.is_string() || platform::toQString(preview.get_string()).trimmed().isEmpty();
    if (!blankPreview) {
        previewChanged = rememberTitlePreview(handle, preview);
    } else {
        marquell::SessionTitleFallbacks fallbacks;
        fallbacks.rememberHistory(platform::jsonValue(thread, "turns"));
        if (auto fallback = fallbacks[marquell::SessionTitleFallbacks::threadKey])
            previewChanged = rememberTitlePreview(handle, json::value(*fallback));
    }
    const bool titleUntouched = platform::jsonValue(*record, "title") == noteTitle &&
                                platform::jsonValue(*record, "titleSource") == noteSource;
    if (titleUntouched &&
        marquell::applyNativeSessionTitle(*record, platform::jsonValue(thread, "name"))) {
        co_await m_service.store().save();
        record = &m_service.agent(agentId);
        m_service.changed(*record);
    } else if (previewChanged) {
        m_service.changed(*record);
    }

    const Entries entries = projectThread(agentId, thread);
    const std::string& epoch = m_service.epoch();
    auto seqOf = [](const Map& entry, std::string_view key) { return entry.at(key).as_int64(); };
    const std::int64_t minSeq = entries.empty() ? 0 : seqOf(entries.front(), "seqStart");
    const std::int64_t maxSeq = entries.empty() ? 0 : seqOf(entries.back(), "seqEnd");

    const json::value directionValue = platform::jsonValue(message, "direction");
    const std::string direction =
        directionValue.is_null() ? std::string("tail") : textOf(directionValue);
    std::int64_t limit = platform::jsonInteger(message, "limit").value_or(defaultLimit);
    limit = std::clamp<std::int64_t>(limit, 1, maxLimit);

    // A cursor is a position in this run's numbering, not an entry: 0 lies before the first
    // entry and the window's next number after the last, so any integer of this epoch will do.
    std::optional<std::int64_t> cursorSeq;
    const json::value* cursor = message.if_contains("cursor");
    if (cursor && !cursor->is_null()) {
        const json::object* fields = cursor->if_object();
        const json::string* cursorEpoch = fields ? platform::jsonString(*fields, "epoch") : nullptr;
        const auto seq = fields ? platform::jsonInteger(*fields, "seq") : std::nullopt;
        if (!cursorEpoch || *cursorEpoch != epoch || !seq)
            throw RuntimeException("invalid_cursor");
        cursorSeq = *seq;
    }

    std::vector<const Map*> selected;
    if (direction == "before" || direction == "after") {
        if (!cursorSeq)
            throw RuntimeException("invalid_cursor");
        if (direction == "before") {
            for (const Map& entry : entries)
                if (seqOf(entry, "seqStart") < *cursorSeq)
                    selected.push_back(&entry);
            if (std::int64_t(selected.size()) > limit)
                selected.erase(selected.begin(), selected.end() - limit);
        } else {
            for (const Map& entry : entries) {
                if (std::int64_t(selected.size()) >= limit)
                    break;
                if (seqOf(entry, "seqStart") > *cursorSeq)
                    selected.push_back(&entry);
            }
        }
    } else if (direction == "tail") {
        const std::size_t count = std::min<std::size_t>(entries.size(), std::size_t(limit));
        for (std::size_t i = entries.size() - count; i < entries.size(); ++i)
            selected.push_back(&entries[i]);
    } else {
        throw RuntimeException("invalid_direction");
    }

    // The item id owning each number, for the content references of bounded items.
    std::map<std::int64_t, std::string> owners;
    for (const auto& [itemId, number] : m_service.live().sequenceNumbers[agentId])
        owners.emplace(number, itemId);
    const bool collapse = platform::jsonBool(message, "deferDetails") == true;
    json::array sent;
    std::set<std::string> sentTurns;
    for (const Map* entry : selected) {
        Map copy = *entry;
        const std::int64_t seq = seqOf(copy, "seqStart");
        copy["item"] =
            boundHistoryItem(agentId, owners[seq], copy.at("item").as_object(), collapse);
        sentTurns.insert(std::string(copy.at("turnId").as_string()));
        sent.push_back(std::move(copy));
    }

    Map turnStates;
    json::array emptyTurns;
    const json::array* turns = platform::jsonArray(thread, "turns");
    if (turns) {
        for (const auto& turnValue : *turns) {
            const json::object* turn = turnValue.if_object();
            const json::string* id = turn ? platform::jsonString(*turn, "id") : nullptr;
            if (!id || !sentTurns.contains(std::string(*id)))
                continue;
            if (auto state = turnState(*turn))
                turnStates[*id] = std::move(*state);
        }
        const bool noCursor = !cursor || cursor->is_null();
        const json::object* last = turns->empty() ? nullptr : turns->back().if_object();
        const json::string* lastId = last ? platform::jsonString(*last, "id") : nullptr;
        const json::string* lastStatus = last ? platform::jsonString(*last, "status") : nullptr;
        if (direction == "tail" && noCursor && lastId && lastStatus &&
            (*lastStatus == "failed" || *lastStatus == "interrupted")) {
            const bool hasEntries = std::any_of(entries.begin(), entries.end(), [&](const Map& e) {
                return e.at("turnId").as_string() == *lastId;
            });
            if (!hasEntries) {
                Map state = *turnState(*last);
                turnStates[*lastId] = state;
                Map emptyTurn;
                emptyTurn["id"] = *lastId;
                for (const auto& member : state)
                    emptyTurn[member.key()] = member.value();
                emptyTurns.push_back(std::move(emptyTurn));
            }
        }
    }

    Map reply;
    reply["agentId"] = agentId;
    reply["agent"] = m_service.projectManagedAgent(m_service.agent(agentId));
    reply["direction"] = direction;
    reply["projection"] =
        present(message, "projection") ? message.at("projection") : json::value("projected");
    reply["epoch"] = epoch;
    reply["reset"] = false;
    reply["staleCursor"] = false;
    reply["gap"] = false;
    reply["window"] = window(minSeq, maxSeq);
    if (selected.empty()) {
        reply["startCursor"] = nullptr;
        reply["endCursor"] = nullptr;
        reply["hasOlder"] = false;
        reply["hasNewer"] = false;
    } else {
        const std::int64_t start = seqOf(*selected.front(), "seqStart");
        const std::int64_t end = seqOf(*selected.back(), "seqEnd");
        reply["startCursor"] = timelineCursor(epoch, start);
        reply["endCursor"] = timelineCursor(epoch, end);
        reply["hasOlder"] = std::any_of(entries.begin(), entries.end(),
                                        [&](const Map& e) { return seqOf(e, "seqStart") < start; });
        reply["hasNewer"] = std::any_of(entries.begin(), entries.end(),
                                        [&](const Map& e) { return seqOf(e, "seqEnd") > end; });
    }
    reply["entries"] = std::move(sent);
    reply["turnStates"] = std::move(turnStates);
    if (!emptyTurns.empty())
        reply["emptyTurns"] = std::move(emptyTurns);
    reply["error"] = nullptr;
    co_return reply;
}

} // namespace tolvane::session
