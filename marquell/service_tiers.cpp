/*
 * Reads and writes the service tier kept in a record's "features" list, and cleans the raw tier
 * list it is chosen from. Raw tiers become a checked list that starts with the default tier, and a
 * requested tier is resolved against that list. The choice is stored twice, as a "fast_mode" flag
 * and as a "service_tier" selection with its options; reading prefers the selection and falls back
 * to the flag.
 */
#include "marquell/service_tiers.h"

#include "marquell/marquell_texts.h"
#include "platform/text.h"

#include <stdexcept>

namespace marquell {

namespace json = platform::json;

namespace {

// Both limits count UTF-16 units, not bytes, so a character outside the basic plane counts as two.
constexpr std::size_t maxTierIdUnits = 128;
constexpr std::size_t maxTierNameUnits = 200;

// Empty text fails too. A true result also proves the pointer is non-null and holds a string,
// which serviceTierOptions relies on when it dereferences id and name.
bool textWithin(const json::value* value, std::size_t maxUnits) {
    if (!value || !value->is_string())
        return false;
    const std::size_t units = platform::utf16Length(value->get_string());
    return units >= 1 && units <= maxUnits;
}

bool isAbsentOrNull(const json::value* value) {
    return !value || value->is_null();
}

// A missing or null list is normal and gives nullptr; another type throws. The pointer leads into
// the record and is valid only until "features" is replaced.
const json::array* features(const json::object& record) {
    const json::value* value = record.if_contains("features");
    if (isAbsentOrNull(value))
        return nullptr;
    if (!value->is_array())
        throw std::invalid_argument("features is not a list");
    return &value->get_array();
}

// True only for an object, so callers may use get_object on a matching entry without another test.
bool hasId(const json::value& entry, std::string_view id) {
    if (!entry.is_object())
        return false;
    const json::string* own = platform::jsonString(entry.get_object(), "id");
    return own && *own == id;
}

json::object tier(std::string_view id, const json::value& name) {
    return {{"id", id}, {"name", name}};
}

} // namespace

// The result is never empty, because the default tier goes in first; input that is not a list
// yields just that tier.
json::array serviceTierOptions(const json::value& raw) {
    json::array tiers;
    tiers.push_back(tier("default", json::value(texts::defaultTierName)));
    if (!raw.is_array())
        return tiers;
    for (const auto& entry : raw.get_array()) {
        if (!entry.is_object())
            continue;
        const json::object& map = entry.get_object();
        const json::value* id = map.if_contains("id");
        const json::value* name = map.if_contains("name");
        // The label stands in only for a missing or null name. An empty or non-string name is not
        // replaced, and the entry is dropped.
        if (isAbsentOrNull(name))
            name = map.if_contains("label");
        if (!textWithin(id, maxTierIdUnits) || !textWithin(name, maxTierNameUnits))
            continue;
        // The first entry with an id wins. As "default" is already present, a raw entry with that
        // id cannot rename it.
        bool repeated = false;
        for (const auto& known : tiers)
            repeated = repeated || hasId(known, id->get_string());
        if (!repeated)
            tiers.push_back(tier(id->get_string(), *name));
    }
    return tiers;
}

// An exact id match comes first, and only then is "fast" tried as a name, ignoring case. With the
// tier {"id": "priority", "name": "Fast"}, a request for "fast" gives "priority"; an unknown
// request gives "default".
std::string resolveServiceTier(std::string_view requested, const json::array& tiers) {
    for (const auto& entry : tiers)
        if (hasId(entry, requested))
            return std::string(requested);
    if (requested == "fast") {
        for (const auto& entry : tiers) {
            if (!entry.is_object())
                continue;
            const json::string* name = platform::jsonString(entry.get_object(), "name");
            const json::string* id = platform::jsonString(entry.get_object(), "id");
            if (name && id && platform::toQString(*name).toLower() == QStringLiteral("fast"))
                return std::string(*id);
        }
    }
    return "default";
}

bool fastMode(const json::object& record) {
    const json::array* list = features(record);
    if (!list)
        return false;
    // The search goes on past a "fast_mode" entry whose value is not true, so one true entry is
    // enough.
    for (const auto& entry : *list) {
        if (!hasId(entry, "fast_mode"))
            continue;
        const json::value* value = entry.get_object().if_contains("value");
        if (value && value->is_bool() && value->get_bool())
            return true;
    }
    return false;
}

std::string serviceTier(const json::object& record) {
    if (const json::array* list = features(record)) {
        for (const auto& entry : *list) {
            if (!hasId(entry, "service_tier"))
                continue;
            if (const json::string* value = platform::jsonString(entry.get_object(), "value"))
                return std::string(*value);
            // Only the first "service_tier" entry counts. Without a usable value in it, the flag
            // decides below.
            break;
        }
    }
    return fastMode(record) ? "fast" : "default";
}

// A malformed "features" value throws before the record is changed.
void setServiceTier(json::object& record, std::string_view requested, const json::value& rawTiers) {
    const json::array tiers = serviceTierOptions(rawTiers);
    const std::string chosen = resolveServiceTier(requested, tiers);

    json::array rewritten;
    if (const json::array* list = features(record)) {
        // Other features keep their order. Old copies of the two entries are dropped so that the
        // new ones do not duplicate them, and items that are not objects are dropped as well.
        for (const auto& entry : *list)
            if (entry.is_object() && !hasId(entry, "fast_mode") && !hasId(entry, "service_tier"))
                rewritten.push_back(entry);
    }
    // The flag is true for every tier but the default, so "priority" sets it just as "fast" does.
    rewritten.push_back(json::object{{"id", "fast_mode"}, {"value", chosen != "default"}});
    json::array options;
    for (const auto& entry : tiers) {
        // These lookups cannot fail, as each tier was built with both an id and a name. The name
        // is stored under "label" here.
        const json::object& option = entry.get_object();
        options.push_back(json::object{{"id", option.at("id")}, {"label", option.at("name")}});
    }
    rewritten.push_back(json::object{{"id", "service_tier"},
                                     {"type", "select"},
                                     {"value", chosen},
                                     {"options", std::move(options)}});
    // Replacement comes last because the loop above reads the old list in place.
    record["features"] = std::move(rewritten);
}

} // namespace marquell
