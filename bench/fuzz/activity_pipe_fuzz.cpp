// The activity pipe's byte stream as another Codex client writes it: frames cut into pieces of the
// size the first byte picks, and every message applied to its conversation's row as the observer
// applies a state change.
#include "tolvane/codex/native_activity_framing.h"
#include "tolvane/codex/native_activity_state.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

namespace json = platform::json;
using namespace tolvane::codex;

constexpr std::string_view rowFields[] = {"id",         "sourceClientId", "revision",
                                          "continuity", "title",          "cwd",
                                          "createdAt",  "updatedAt",      "threadRuntimeStatus"};

bool isRowField(std::string_view key) {
    for (const auto field : rowFields)
        if (field == key)
            return true;
    return false;
}

// A row belongs to its conversation, holds only the published fields and the observer's own, and
// continuities never run backwards.
void checkRows(const ActivityRows& rows, std::int64_t counter, std::int64_t before) {
    if (counter < before)
        std::abort();
    for (const auto& [id, row] : rows) {
        const json::string* rowId = platform::jsonString(row, "id");
        if (!rowId || *rowId != id || platform::jsonInteger(row, "revision").value_or(-1) < 0)
            std::abort();
        for (const auto& member : row)
            if (!isRowField(member.key()))
                std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t piece = 1 + data[0] % 97;
    const QByteArrayView stream(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    const ActivityFrameLimits limits{.maxFrameBytes = 16'384, .maxDepth = 12};
    ActivityFrameReader reader(limits);
    ActivityRows rows;
    std::int64_t counter = 0;
    std::size_t messages = 0;
    const auto apply = [&](json::object message) {
        ++messages;
        const json::object* params = platform::jsonObject(message, "params");
        const json::string* conversation =
            params ? platform::jsonString(*params, "conversationId") : nullptr;
        const std::string id = conversation ? std::string(*conversation) : std::string("c1");
        const std::int64_t before = counter;
        applyStateChange(rows, id, message, counter);
        checkRows(rows, counter, before);
    };
    const auto tooDeep = [&](json::object) { ++messages; };
    try {
        for (qsizetype at = 0; at < stream.size(); at += qsizetype(piece))
            reader.consume(
                stream.sliced(at, std::min<qsizetype>(qsizetype(piece), stream.size() - at)), apply,
                tooDeep);
    } catch (const ActivityProtocolFault&) {
        return 0;
    }
    // Every frame cut was handed on; what is held is one frame's worth at most.
    if (reader.buffered() > limits.maxFrameBytes + 4 || messages * 4 > std::size_t(stream.size()))
        std::abort();
    return 0;
}
