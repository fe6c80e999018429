#pragma once

#include "platform/json.h"

#include <string>
#include <string_view>

// The service tiers a phone may choose for an agent, and how the choice sits in an agent
// record's `features`: a "fast_mode" switch and a "service_tier" select.
namespace marquell {

// The tiers offered for a raw tier list from Codex: {id, name} maps, always starting with
// {id: "default", name: "标准"}. Maps with an id of 1 to 128 UTF-16 code units and a name (or, when
// the name is absent or null, a label) of 1 to 200 units are taken in order; repeated ids and
// anything else are skipped. A value that is not a list gives the default tier alone.
platform::json::array serviceTierOptions(const platform::json::value& raw);

// The requested id when the list offers it; for "fast", the first tier named "fast" in any
// letter case; else "default".
std::string resolveServiceTier(std::string_view requested, const platform::json::array& tiers);

// Whether the record's features switch fast mode on. Throws std::invalid_argument when
// `features` is present but not a list.
bool fastMode(const platform::json::object& record);

// The record's tier: the text value of its first "service_tier" feature, else "fast" when fast
// mode is on, else "default". Throws as fastMode does.
std::string serviceTier(const platform::json::object& record);

// Rewrites the record's features for the tier that `requested` resolves to among the tiers of
// `rawTiers`: other feature maps stay in order (entries that are not maps are dropped), then the
// fast-mode switch, then the tier select with its options. Throws as fastMode does.
void setServiceTier(platform::json::object& record, std::string_view requested,
                    const platform::json::value& rawTiers);

} // namespace marquell
