/*
 * Finds the inline data of generated images in a thread and makes copies of threads and items
 * without it. Lookup and removal both rest on itemData, so an item loses its data only when a
 * lookup by one of its own saved paths would succeed on it. The input is left unchanged, and
 * lookups have to use that original thread: in a stripped copy the data is gone.
 */
#include "tolvane/extensions/images/thread_image_history.h"

#include "marquell/thread_items.h"
#include "platform/text.h"
#include "tolvane/extensions/extension_exception.h"
#include "tolvane/extensions/files/local_source_path.h"
#include "tolvane/extensions/images/image_data.h"

#include <array>

namespace tolvane::extensions::images {

namespace json = platform::json;

namespace {

// The order counts: itemData tries `savedPath` before `saved_path`.
constexpr std::array<std::string_view, 2> kSavedPathKeys = {"savedPath", "saved_path"};

bool isImageGeneration(const json::object& item) {
    const json::string* type = platform::jsonString(item, "type");
    return type && (*type == "imageGeneration" || *type == "ImageGeneration");
}

// The absolute local path that `text` names, or none.
std::optional<QString> absoluteSource(const QString& text, const files::PathRules& rules) {
    // A text that cannot be converted and one that converts to a path that is not absolute both
    // give none, so callers have a single case to handle.
    try {
        QString path = files::localSourcePath(text, rules);
        if (rules.sourceKind(path) != files::SourceKind::absolute)
            return std::nullopt;
        return path;
    } catch (const ExtensionException&) {
        return std::nullopt;
    }
}

// Decodes the whole text just to learn whether it is an image; the decoded result is dropped.
// Callers do their cheaper tests first for that reason.
bool decodes(std::string_view text) {
    try {
        decodeRaster(text);
        return true;
    } catch (const ExtensionException&) {
        return false;
    }
}

// The item's `result` when the item is an image saved at `source` and the result is an image.
const json::string* itemData(const json::object& item, const QString& source,
                             const files::PathRules& rules) {
    if (!isImageGeneration(item))
        return nullptr;
    // A key that is missing, not text, not an absolute path or a different path leaves the other
    // key its chance. With `savedPath` "a.png" and `saved_path` "/tmp/a.png", a source of
    // "/tmp/a.png" matches on the second key.
    for (std::string_view key : kSavedPathKeys) {
        const json::string* saved = platform::jsonString(item, key);
        if (!saved)
            continue;
        const std::optional<QString> path = absoluteSource(platform::toQString(*saved), rules);
        if (!path || !files::samePath(*path, source, rules))
            continue;
        // This saved path decides the item, whether its data serves or not.
        const json::string* result = platform::jsonString(item, "result");
        return result && decodes(*result) ? result : nullptr;
    }
    return nullptr;
}

// Whether the item's data would be served for one of its own saved paths.
bool servedBySavedPath(const json::object& item, const files::PathRules& rules) {
    // Items without a text `result` have nothing to drop and end here, before any path is
    // converted.
    if (!isImageGeneration(item) || !platform::jsonString(item, "result"))
        return false;
    // Each saved path is played back as if it were a requested source. One that yields data is
    // enough, since the image can then be fetched by that path.
    for (std::string_view key : kSavedPathKeys) {
        const json::string* saved = platform::jsonString(item, key);
        if (!saved)
            continue;
        const std::optional<QString> source = absoluteSource(platform::toQString(*saved), rules);
        if (source && itemData(item, *source, rules))
            return true;
    }
    return false;
}

// Copies a turn member by member and in order, filtering only an `items` array. An `items` of
// another type, and elements that are no objects, are copied as they are.
json::value historyTurn(const json::object& turn, const files::PathRules& rules) {
    json::object copy;
    copy.reserve(turn.size());
    for (const json::key_value_pair& member : turn) {
        if (member.key() == "items" && member.value().is_array()) {
            const json::array& items = member.value().get_array();
            json::array filtered;
            filtered.reserve(items.size());
            for (const json::value& item : items)
                filtered.push_back(item.is_object() ? codexItemHistory(item.get_object(), rules)
                                                    : item);
            copy.emplace(member.key(), std::move(filtered));
        } else {
            copy.emplace(member.key(), member.value());
        }
    }
    return copy;
}

} // namespace

json::object codexItemHistory(const json::object& item, const files::PathRules& rules) {
    // An item whose data could not be fetched by path keeps it, as the history would otherwise
    // lose the image altogether.
    if (!servedBySavedPath(item, rules))
        return item;
    json::object copy;
    copy.reserve(item.size());
    for (const json::key_value_pair& member : item) {
        if (member.key() != "result")
            copy.emplace(member.key(), member.value());
    }
    return copy;
}

std::optional<std::string> codexGeneratedImageData(const json::value& thread, const QString& source,
                                                   const files::PathRules& rules) {
    const json::object* object = thread.if_object();
    if (!object)
        return std::nullopt;
    // Converted once, ahead of the walk, because each item is compared with the same path.
    const std::optional<QString> sourcePath = absoluteSource(source, rules);
    if (!sourcePath)
        return std::nullopt;
    const json::array* turns = platform::jsonArray(*object, "turns");
    if (!turns)
        return std::nullopt;
    std::optional<std::string> found;
    marquell::visitThreadItems(*turns, [&](const json::object&, const json::object& item) {
        // The data is copied out, so the answer does not depend on how long `thread` lives.
        if (const json::string* data = itemData(item, *sourcePath, rules))
            found.emplace(data->data(), data->size());
        // True as soon as an item has given data, so that the first such item supplies the answer.
        return found.has_value();
    });
    return found;
}

// Descends from thread to turns to items and rebuilds each level on the way. A thread that is no
// object, or a turn that is none, has nothing to filter and is returned or copied whole.
json::value codexThreadHistory(const json::value& thread, const files::PathRules& rules) {
    const json::object* object = thread.if_object();
    if (!object)
        return thread;
    json::object copy;
    copy.reserve(object->size());
    for (const json::key_value_pair& member : *object) {
        if (member.key() == "turns" && member.value().is_array()) {
            const json::array& turns = member.value().get_array();
            json::array filtered;
            filtered.reserve(turns.size());
            for (const json::value& turn : turns)
                filtered.push_back(turn.is_object() ? historyTurn(turn.get_object(), rules) : turn);
            copy.emplace(member.key(), std::move(filtered));
        } else {
            copy.emplace(member.key(), member.value());
        }
    }
    return copy;
}

} // namespace tolvane::extensions::images
