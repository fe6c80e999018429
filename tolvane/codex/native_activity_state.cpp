/*
 * Keeps a map of conversation rows in step with broadcast messages. A message is first checked for
 * its version and revision, then goes down one of two paths: a snapshot builds a fresh row from
 * the published fields, while patches edit a copy of the stored row that replaces it at the end.
 * Patches count only on top of the exact revision they were made from; when that chain breaks, the
 * row is erased and the caller is told to resynchronise.
 */
#include "tolvane/codex/native_activity_state.h"

#include <array>
#include <optional>
#include <string_view>

namespace tolvane::codex {

namespace json = platform::json;

namespace {

constexpr std::int64_t stateVersion = 11;

constexpr std::array<std::string_view, 5> publishedFields = {"title", "cwd", "createdAt",
                                                             "updatedAt", "threadRuntimeStatus"};

bool isPublished(std::string_view key) {
    for (const auto field : publishedFields)
        if (field == key)
            return true;
    return false;
}

// The fallback of -1 lies below every revision that gets past `applyStateChange`, which refuses
// negative ones, so a row without a revision cannot hold back a snapshot.
std::int64_t rowRevision(const json::object& row) {
    return platform::jsonInteger(row, "revision").value_or(-1);
}

StateChangeOutcome applySnapshot(ActivityRows& rows, const std::string& conversationId,
                                 const json::value& source, std::int64_t revision,
                                 const json::object& change, std::int64_t& continuityCounter) {
    const auto* state = platform::jsonObject(change, "conversationState");
    if (state == nullptr)
        return StateChangeOutcome::done;
    const auto* id = platform::jsonString(*state, "id");
    const auto* host = state->if_contains("hostId");
    // A snapshot for another conversation or a host other than "local" is ignored and the stored
    // row stays. A missing or null host counts as local.
    if (id == nullptr || *id != conversationId ||
        !(platform::isAbsentOrNull(host) || (host->is_string() && host->as_string() == "local")))
        return StateChangeOutcome::done;

    std::optional<json::value> continuity;
    if (const auto old = rows.find(conversationId); old != rows.end()) {
        // Revisions compare only within one source. With revision 9 stored, a snapshot 8 from the
        // same source is ignored and another 9 replaces the row, keeping its continuity. A
        // different source wins whatever its revision and gets a new continuity number, as does a
        // conversation with no row.
        if (platform::jsonValue(old->second, "sourceClientId") == source) {
            if (rowRevision(old->second) > revision)
                return StateChangeOutcome::done;
            continuity = platform::jsonValue(old->second, "continuity");
        }
    }
    if (!continuity)
        continuity = ++continuityCounter;

    json::object row;
    row["id"] = conversationId;
    row["sourceClientId"] = source;
    row["revision"] = revision;
    row["continuity"] = std::move(*continuity);
    for (const auto field : publishedFields)
        if (const auto* value = state->if_contains(field))
            row[field] = *value;
    rows[conversationId] = std::move(row);
    return StateChangeOutcome::done;
}

bool patchesApply(const ActivityRows& rows, const std::string& conversationId,
                  const json::value& source, std::int64_t revision, const json::object& change) {
    const auto found = rows.find(conversationId);
    if (found == rows.end() || platform::jsonValue(found->second, "sourceClientId") != source)
        return false;
    // With revision 7 stored, a change from base 7 to revision 8 applies. One with base 6 or 8
    // does not fit, nor does one whose own revision is not above its base.
    const auto base = platform::jsonInteger(change, "baseRevision");
    return base && rowRevision(found->second) == *base && revision > *base &&
           platform::jsonArray(change, "patches") != nullptr;
}

// Applies the patches to a copy of the row; gives none when they call for a resynchronisation.
std::optional<json::object> patchedRow(json::object row, const json::array& patches) {
    for (const auto& item : patches) {
        const auto* patch = item.if_object();
        const auto* path = patch == nullptr ? nullptr : platform::jsonArray(*patch, "path");
        if (path == nullptr || path->empty())
            return std::nullopt;
        // Only the first path element picks the field. A path of just "title" edits the row, a
        // deeper path below "title" is skipped, and a deeper path below "threadRuntimeStatus"
        // gives up, since the edit inside that value is not carried out here.
        const auto* field = path->front().if_string();
        if (field == nullptr || !isPublished(*field))
            continue;
        if (path->size() > 1) {
            if (*field == "threadRuntimeStatus")
                return std::nullopt;
            continue;
        }
        const auto* op = platform::jsonString(*patch, "op");
        if (op == nullptr)
            continue;
        if (*op == "remove")
            row.erase(*field);
        else if (*op == "add" || *op == "replace")
            platform::setMember(row, *field, platform::jsonValue(*patch, "value"));
    }
    return row;
}

} // namespace

StateChangeOutcome applyStateChange(ActivityRows& rows, const std::string& conversationId,
                                    const json::object& message, std::int64_t& continuityCounter) {
    // A missing version compares unequal too, so it is handled as a wrong one.
    if (platform::jsonInteger(message, "version") != stateVersion) {
        rows.erase(conversationId);
        return StateChangeOutcome::wrongVersion;
    }
    const auto* params = platform::jsonObject(message, "params");
    const auto* change = params == nullptr ? nullptr : platform::jsonObject(*params, "change");
    const auto revision =
        change == nullptr ? std::nullopt : platform::jsonInteger(*change, "revision");
    if (!revision || *revision < 0) {
        rows.erase(conversationId);
        return StateChangeOutcome::done;
    }
    const auto source = platform::jsonValue(message, "sourceClientId");
    const auto* type = platform::jsonString(*change, "type");
    if (type != nullptr && *type == "snapshot")
        return applySnapshot(rows, conversationId, source, *revision, *change, continuityCounter);
    if (type == nullptr || *type != "patches")
        return StateChangeOutcome::done;

    if (!patchesApply(rows, conversationId, source, *revision, *change)) {
        rows.erase(conversationId);
        return StateChangeOutcome::resynchronise;
    }
    // `patchesApply` has established that both the row and the patches array exist, so neither
    // access can fail here.
    auto patched = patchedRow(rows.at(conversationId), *platform::jsonArray(*change, "patches"));
    if (!patched) {
        rows.erase(conversationId);
        return StateChangeOutcome::resynchronise;
    }
    // Set after the patches, so the next change must name this revision as its base. The id,
    // source and continuity carry over, because patches reach published fields only.
    platform::setMember(*patched, "revision", *revision);
    rows[conversationId] = std::move(*patched);
    return StateChangeOutcome::done;
}

} // namespace tolvane::codex
