#pragma once

#include "platform/json.h"

#include <string_view>

namespace platform {

struct PrunedJson {
    json::value value;
    // Whether a container nested deeper than the limit was read as null.
    bool pruned = false;
};

// Reads untrusted text as parseJson does, except that a container nested deeper than
// `limits.maxDepth` is read as null instead of refusing the whole text: a peer's outer members
// stay readable whatever it nests below them. The text is still checked whole, without
// recursion, so that only valid JSON is accepted; the numbers of a container read as null are
// checked for their form only. Throws JsonParseError.
PrunedJson parseJsonPruned(std::string_view text, const JsonLimits& limits = {});

} // namespace platform
