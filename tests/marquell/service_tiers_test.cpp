/*
 * Checks how a list of service tiers is cleaned into options, how a requested tier is matched
 * against them, and how the choice is read from and written to a record's features. The cleaned
 * list starts with a default entry, which is also what an unmatched request falls back to. Reading
 * and writing share the feature entries fast_mode and service_tier, and both refuse features of
 * the wrong shape.
 */
#include "marquell/service_tiers.h"

#include <gtest/gtest.h>

namespace json = platform::json;

namespace {

json::value parsed(std::string_view text) {
    return platform::parseJson(text);
}
std::string dumped(const json::value& value) {
    return platform::dumpJson(value);
}

// Each emoji is one code point, four UTF-8 bytes and two UTF-16 units.
std::string emoji(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "😀";
    return text;
}

// An empty text leaves the key out altogether, a different case from features holding JSON null.
json::object record(std::string_view features) {
    json::object made;
    if (!features.empty())
        made["features"] = parsed(features);
    return made;
}

} // namespace

TEST(ServiceTiers, OptionsStartWithDefaultAndSkipBadOrRepeatedEntries) {
    // One character over the limits of 128 for an id and 200 for a name.
    const std::string longId(129, 'i');
    const std::string longName(201, 'n');
    // The built-in default replaces one sent in the list, and for a repeated id the first entry
    // stays. A null name lets label take its place, but a number there drops the entry, so "a"
    // survives and "b" does not.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"null", R"([{"id":"default","name":"标准"}])"},
        {R"({"id":"fast"})", R"([{"id":"default","name":"标准"}])"},
        {R"([{"id":"default","name":"Std"},{"id":"flex","label":"Flex"},{"id":"flex","name":"Again"}])",
         R"([{"id":"default","name":"标准"},{"id":"flex","name":"Flex"}])"},
        {R"([{"id":"a","name":null,"label":"A"},{"id":"b","name":5,"label":"B"},{"id":"","name":"E"},)"
         R"({"id":7,"name":"N"},{"name":"no id"},"junk",{"id":"c","name":""}])",
         R"([{"id":"default","name":"标准"},{"id":"a","name":"A"}])"},
        {R"([{"id":")" + longId + R"(","name":"x"},{"id":"ok","name":")" + longName +
             R"("},)"
             R"({"id":")" +
             std::string(128, 'i') + R"(","name":")" + std::string(200, 'n') + R"("}])",
         R"([{"id":"default","name":"标准"},{"id":")" + std::string(128, 'i') + R"(","name":")" +
             std::string(200, 'n') + R"("}])"},
        // Lengths count UTF-16 code units: 100 astral characters are 200 units, 101 too many.
        {R"([{"id":"e1","name":")" + emoji(101) + R"("},{"id":"e2","name":")" + emoji(100) +
             R"("}])",
         R"([{"id":"default","name":"标准"},{"id":"e2","name":")" + emoji(100) + R"("}])"},
    };
    for (const auto& [raw, options] : cases)
        EXPECT_EQ(dumped(marquell::serviceTierOptions(parsed(raw))), options) << raw;
}

TEST(ServiceTiers, ResolvingARequestedTier) {
    const json::array tiers = marquell::serviceTierOptions(parsed(
        R"([{"id":"priority","name":"FaSt"},{"id":"fast2","name":"fast"},{"id":"flex","name":"Flex"}])"));
    EXPECT_EQ(marquell::resolveServiceTier("flex", tiers), "flex");
    // No id equals fast, so names are compared without regard to case and the first match wins:
    // priority, not fast2.
    EXPECT_EQ(marquell::resolveServiceTier("fast", tiers), "priority");
    EXPECT_EQ(marquell::resolveServiceTier("turbo", tiers), "default");
    EXPECT_EQ(marquell::resolveServiceTier("default", tiers), "default");
    const json::array plain = marquell::serviceTierOptions(parsed("[]"));
    EXPECT_EQ(marquell::resolveServiceTier("fast", plain), "default");
    // An id match beats a name match, even when the named entry comes first.
    const json::array withFastId = marquell::serviceTierOptions(
        parsed(R"([{"id":"x","name":"Fast"},{"id":"fast","name":"Quick"}])"));
    EXPECT_EQ(marquell::resolveServiceTier("fast", withFastId), "fast");
}

TEST(ServiceTiers, CurrentTierOfARecord) {
    struct Case {
        const char* features;
        const char* tier;
        bool fast;
    };
    // One true fast_mode is enough, even after a false one, and it outranks service_tier. The
    // string "true" does not count. Of two service_tier entries with text the first wins.
    const std::vector<Case> cases = {
        {"", "default", false},
        {"null", "default", false},
        {"[]", "default", false},
        {R"([{"id":"fast_mode","value":true}])", "fast", true},
        {R"([{"id":"fast_mode","value":"true"}])", "default", false},
        {R"(["x",{"id":"fast_mode","value":false},{"id":"fast_mode","value":true}])", "fast", true},
        {R"([{"id":"service_tier","value":"flex"},{"id":"service_tier","value":"other"}])", "flex",
         false},
        {R"([{"id":"service_tier","value":5},{"id":"service_tier","value":"flex"},)"
         R"({"id":"fast_mode","value":true}])",
         "fast", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(marquell::serviceTier(record(c.features)), c.tier) << c.features;
        EXPECT_EQ(marquell::fastMode(record(c.features)), c.fast) << c.features;
    }
    EXPECT_THROW(marquell::serviceTier(record(R"({"id":"fast_mode"})")), std::invalid_argument);
    EXPECT_THROW(marquell::fastMode(record(R"("fast")")), std::invalid_argument);
}

TEST(ServiceTiers, SettingATierRewritesOnlyTheTierFeatures) {
    json::object agent =
        record(R"([{"id":"service_tier","value":"old"},"junk",{"id":"voice","value":1},)"
               R"({"id":"fast_mode","value":false},{"id":"extra"}])");
    // Requesting fast stores the matching id priority and sets fast_mode. The old tier entries and
    // the junk string go, the other features keep their order, and the new pair is added at the
    // end.
    marquell::setServiceTier(
        agent, "fast", parsed(R"([{"id":"priority","name":"Fast"},{"id":"flex","name":"Flex"}])"));
    EXPECT_EQ(dumped(agent.at("features")),
              R"([{"id":"voice","value":1},{"id":"extra"},{"id":"fast_mode","value":true},)"
              R"({"id":"service_tier","type":"select","value":"priority","options":[)"
              R"({"id":"default","label":"标准"},{"id":"priority","label":"Fast"},)"
              R"({"id":"flex","label":"Flex"}]}])");

    json::object bare;
    // With no tiers offered flex cannot be matched, so default is stored and the missing features
    // list is created.
    marquell::setServiceTier(bare, "flex", parsed("null"));
    EXPECT_EQ(dumped(bare.at("features")),
              R"([{"id":"fast_mode","value":false},{"id":"service_tier","type":"select",)"
              R"("value":"default","options":[{"id":"default","label":"标准"}]}])");

    // A refused record keeps its features as they were, so the shape has to be checked before they
    // are replaced.
    json::object broken = record(R"({"id":"x"})");
    EXPECT_THROW(marquell::setServiceTier(broken, "default", parsed("[]")), std::invalid_argument);
    EXPECT_EQ(dumped(broken.at("features")), R"({"id":"x"})");
}
