#pragma once

#include "platform/json.h"
#include "tolvane/extensions/files/path_rules.h"

#include <QString>

#include <optional>
#include <string>

// Generated images ride in Codex threads as inline Base64 ("imageGeneration" items with `result`
// and `savedPath` or `saved_path`). History for a phone drops that data wherever the image service
// can serve the image by its saved path instead.
namespace tolvane::extensions::images {

// The inline Base64 that `thread` holds for the image saved at `source` (a path or file URI): the
// `result` of the first image-generation item whose first saved path that converts to an
// absolute local path names the same path as `source`, and whose `result` decodes as an image.
// None for a source that is relative or no local path, and when no item gives data. Never fails.
std::optional<std::string>
codexGeneratedImageData(const platform::json::value& thread, const QString& source,
                        const files::PathRules& rules = files::hostPathRules());

// `item` as codexThreadHistory leaves it: without its `result` when it is an image-generation
// item whose inline data would be served for one of its own saved paths.
platform::json::object codexItemHistory(const platform::json::object& item,
                                        const files::PathRules& rules = files::hostPathRules());

// A copy of `thread` in which every image-generation item whose inline data
// codexGeneratedImageData would serve for one of its own saved paths has lost its `result`.
// Everything else, and `thread` itself, stays as it is. Never fails.
platform::json::value codexThreadHistory(const platform::json::value& thread,
                                         const files::PathRules& rules = files::hostPathRules());

} // namespace tolvane::extensions::images
