// Agent settings: checks against the folder's model list, the stored record and its event.
#include "tests/tolvane/session/event_log.h"
#include "tests/tolvane/session/model_catalog_fixture.h"

#include <QFile>

using namespace model_catalog_testing;
using session_testing::EventLog;

namespace {

std::string dumped(const json::value& value) {
    return platform::dumpJson(value);
}

// Each test begins with agent "a1" held in memory. Its folder's model list is projectModels. Tests
// send agent.config.apply.request through configure or configureFailure, then compare the live
// record with what the saved file holds.
class ConfigureTest : public ModelCatalogFixture {
protected:
    void SetUp() override {
        ModelCatalogFixture::SetUp();
        m_agentFolder = folder(QStringLiteral("agents"));
        // Set before any request, because the client factory reads projectModels when it makes the
        // folder's client. The two models differ on purpose: m1 is the list default, with efforts
        // low and high and a tier named "FAST". m2 has effort medium, no tiers and no default
        // flag.
        projectModels = parsed(R"({"data":[
            {"id":"m1","isDefault":true,
             "supportedReasoningEfforts":[{"reasoningEffort":"low"},{"reasoningEffort":"high"}],
             "serviceTiers":[{"id":"priority","name":"FAST"},{"id":"flex","name":"Flex"}]},
            {"id":"m2","supportedReasoningEfforts":[{"reasoningEffort":"medium"}]}]})");
        addAgent("a1");
    }

    // Puts the record straight into the store without a request. That alone writes no file, which
    // is why a test can take an empty savedRecord as proof that nothing was saved. Adding an id
    // again replaces its record.
    Map& addAgent(const std::string& id, Map overrides = {}) {
        Map record = parsed(R"({"provider":"codex","title":"新会话","model":null,
            "thinkingOptionId":null,"createdAt":"2026-12-01T10:00:00.000Z",
            "updatedAt":"2026-12-01T10:00:00.000Z","archivedAt":null,"lastUserMessageAt":null,
            "status":"idle","activeTurn":null,"pendingPermissions":[],"currentModeId":"auto",
            "availableModes":[],"features":[{"id":"other","value":1},"junk"]})");
        record["id"] = id;
        record["cwd"] = m_agentFolder.toStdString();
        record["persistence"] =
            Map{{"nativeHandle", "thread-" + id}, {"sessionId", "thread-" + id}};
        // Overrides are applied last so that they can replace the values set above, such as cwd
        // for an agent whose folder does not exist.
        for (auto& [key, value] : overrides)
            record[key] = value;
        return m_service->store().agents().insertOrAssign(id, std::move(record));
    }

    Map configure(std::string_view config, const std::string& agentId = "a1") {
        Map message{{"agentId", agentId}, {"config", parsed(config)}};
        return handle("agent.config.apply.request", std::move(message));
    }
    std::string configureFailure(std::string_view config, const std::string& agentId = "a1") {
        Map message{{"agentId", agentId}, {"config", parsed(config)}};
        return failure("agent.config.apply.request", std::move(message));
    }

    // The id must be in the store, as the result of find is dereferenced unchecked. The reference
    // shows later changes, so a test that compares before and after has to dump the record first.
    const Map& record(const std::string& id = "a1") {
        return *m_service->store().agents().find(id);
    }

    // The agent as sessions.json holds it now.
    Map savedRecord(const std::string& id = "a1") {
        QFile file(m_service->store().filePath());
        // An empty map stands both for a file that cannot be opened and for an agent that is not
        // in it.
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QByteArray bytes = file.readAll();
        const Map document = parsed(std::string_view(bytes.constData(), size_t(bytes.size())));
        for (const auto& agent : document.at("agents").as_array())
            if (agent.at("id") == json::value(id))
                return agent.as_object();
        return {};
    }

    // Features as "id=value" texts; entries that are not maps as their JSON.
    std::string features(const std::string& id = "a1") {
        // Values are dumped as JSON, so texts keep their quotes, and each entry is followed by a
        // space, the last one too. A tier and a switch read as: fast_mode=true service_tier="flex"
        // and a final space.
        std::string text;
        for (const auto& feature : record(id).at("features").as_array()) {
            if (feature.is_object())
                text +=
                    std::string(feature.at("id").as_string()) + "=" + dumped(feature.at("value"));
            else
                text += dumped(feature);
            text += " ";
        }
        return text;
    }

    // The agents' folder: their model lists come from its per-project client.
    QString m_agentFolder;

    // Counts reads through the per-project clients. The main client is not in m_made, so its reads
    // have to be checked on m_codex.
    std::size_t modelReads() const {
        std::size_t reads = 0;
        for (const auto& made : m_made)
            reads += made.fake->callCount("model/list");
        return reads;
    }
};

} // namespace

TEST_F(ConfigureTest, AModeAloneIsStoredSavedAndAnnouncedWithoutAModelRead) {
    // Created before the request so that it is there when the update is announced.
    EventLog events(*m_service);
    const Map answer = configure(R"({"modeId":"full-access"})");

    EXPECT_EQ(modelReads(), 0u);
    // Zero reads could also mean a client that was made and left idle; this rules that out too.
    EXPECT_TRUE(m_made.empty());
    EXPECT_EQ(record().at("currentModeId"), "full-access");
    EXPECT_NE(record().at("updatedAt"), "2026-12-01T10:00:00.000Z");
    EXPECT_EQ(answer.at("accepted"), true);
    EXPECT_EQ(dumped(answer.at("agent")), dumped(record()));
    EXPECT_EQ(savedRecord().at("currentModeId"), "full-access");
    // The features are untouched when no model was checked.
    EXPECT_EQ(features(), R"(other=1 "junk" )");

    // The event may come after the answer, so the test waits for it. The assertion also keeps
    // front() from being called on an empty list.
    ASSERT_TRUE(testing_support::spinUntil([&] { return !events.all().empty(); }));
    const Map& event = events.all().front();
    EXPECT_EQ(event.at("type"), "agent_update");
    EXPECT_EQ(event.at("payload").at("kind"), "upsert");
    EXPECT_EQ(event.at("payload").at("agent").at("currentModeId"), "full-access");
}

TEST_F(ConfigureTest, BadRequestsFailWithTheirCodeAndChangeNothing) {
    // Kept as text because record() refers to the live record, which would change along with any
    // wrong write.
    const std::string before = dumped(record());
    struct Case {
        const char* config;
        const char* code;
    };
    // Cases that pair a valid modeId with a bad model or tier show that a request is not applied
    // in part. Effort medium exists, but on m2 and not on m1. "priority" is a tier of m1 and not
    // of m2. Without a modelId, "turbo" is checked against the list default m1.
    const std::vector<Case> cases = {
        {R"({"modeId":"admin"})", "permissions_unsupported"},
        {R"({"modeId":5})", "permissions_unsupported"},
        {R"({"modeId":"full-access","modelId":"nope"})", "invalid_model"},
        {R"({"modelId":"m1","thinkingOptionId":"medium"})", "invalid_effort"},
        {R"({"modelId":"m2","thinkingOptionId":5})", "invalid_effort"},
        {R"({"modeId":"full-access","featureValues":{"service_tier":"turbo"}})",
         "invalid_service_tier"},
        {R"({"featureValues":{"service_tier":5}})", "invalid_service_tier"},
        {R"({"modelId":"m2","featureValues":{"service_tier":"priority"}})", "invalid_service_tier"},
    };
    // All cases run on the same agent without a reset, so a write by any of them would show in the
    // comparison at the end.
    for (const auto& c : cases)
        EXPECT_EQ(configureFailure(c.config), c.code) << c.config;

    Map notAMap{{"agentId", "a1"}, {"config", "auto"}};
    EXPECT_EQ(failure("agent.config.apply.request", notAMap), "invalid_settings");
    EXPECT_EQ(failure("agent.config.apply.request", parsed(R"({"agentId":"a1"})")),
              "invalid_settings");
    EXPECT_EQ(failure("agent.config.apply.request", parsed(R"({"config":{}})")), "invalid_request");
    EXPECT_EQ(configureFailure(R"({"modeId":"auto"})", "missing"), "agent_not_found");
    addAgent("legacy", Map{{"readOnly", true}});
    EXPECT_EQ(configureFailure(R"({"modeId":"auto"})", "legacy"), "legacy_session_read_only");

    EXPECT_EQ(dumped(record()), before);
    EXPECT_TRUE(savedRecord().empty()) << "a failed configuration was saved";
}

TEST_F(ConfigureTest, TheFastSwitchPicksATierNamedFastOrFallsBackToDefault) {
    // m1 names its tier "FAST", so the match ignores case and yields the id "priority". A checked
    // configuration also rebuilds the feature list: "other" stays in front, while the "junk"
    // entry, which is not a map, is dropped.
    configure(R"({"modelId":"m1","featureValues":{"fast_mode":true}})");
    EXPECT_EQ(features(), R"(other=1 fast_mode=true service_tier="priority" )");
    // Index 2 is the tier, after other and fast_mode. Its options are "default" followed by the
    // model's own tiers in list order.
    EXPECT_EQ(dumped(record().at("features").at(2)),
              R"({"id":"service_tier","type":"select","value":"priority","options":[)"
              R"({"id":"default","label":"标准"},{"id":"priority","label":"FAST"},)"
              R"({"id":"flex","label":"Flex"}]})");
    EXPECT_EQ(record().at("model"), "m1");

    // m2 has no tiers, so the tier becomes "default" and the switch is stored as false although
    // true was asked for.
    configure(R"({"modelId":"m2","featureValues":{"fast_mode":true}})");
    EXPECT_EQ(features(), R"(other=1 fast_mode=false service_tier="default" )");

    // The stored switch follows the tier and not its name: "flex" turns it on, "default" turns it
    // off.
    configure(R"({"modelId":"m1","featureValues":{"service_tier":"flex"}})");
    EXPECT_EQ(features(), R"(other=1 fast_mode=true service_tier="flex" )");
    configure(R"({"featureValues":{"service_tier":"default"}})");
    EXPECT_EQ(features(), R"(other=1 fast_mode=false service_tier="default" )");
    // After four configurations there are still three entries, so fast_mode and service_tier are
    // replaced rather than appended again.
    EXPECT_EQ(savedRecord().at("features").as_array().size(), 3u);
}

TEST_F(ConfigureTest, AModelCheckKeepsTheCurrentTierWhenNoneIsAsked) {
    configure(R"({"modelId":"m1","featureValues":{"service_tier":"flex"}})");
    // An effort alone also triggers a model check, here against the stored m1, which lists "high".
    // The features are rebuilt, and the tier has to survive that.
    configure(R"({"thinkingOptionId":"high"})");
    EXPECT_EQ(record().at("thinkingOptionId"), "high");
    EXPECT_EQ(features(), R"(other=1 fast_mode=true service_tier="flex" )");
    // The tier is checked against the newly chosen model: m2 offers no "flex".
    configure(R"({"modelId":"m2"})");
    EXPECT_EQ(features(), R"(other=1 fast_mode=false service_tier="default" )");
}

TEST_F(ConfigureTest, WithoutAModelTheListDefaultIsChecked) {
    // The agent's model is null, so the effort is checked against m1, the entry marked isDefault.
    // The check does not store m1 as the agent's choice.
    configure(R"({"thinkingOptionId":"low"})");
    EXPECT_EQ(record().at("thinkingOptionId"), "low");
    EXPECT_TRUE(record().at("model").is_null());

    // The new list has no entry marked isDefault, so an agent without a model has nothing to be
    // checked against. The answer takes effect because each check reads the list again through the
    // same client.
    m_made[0].fake->answer("model/list", FakeAnswer::result(parsed(R"({"data":[{"id":"m1"}]})")));
    EXPECT_EQ(configureFailure(R"({"thinkingOptionId":"low"})"), "invalid_model");
    // Turning the switch off needs a model as well.
    EXPECT_EQ(configureFailure(R"({"featureValues":{"fast_mode":false}})"), "invalid_model");
}

TEST_F(ConfigureTest, TheAgentFolderIsReadThroughItsProjectClient) {
    configure(R"({"modelId":"m2"})");
    ASSERT_EQ(m_made.size(), 1u);
    EXPECT_EQ(m_made[0].folder, m_agentFolder);
    EXPECT_EQ(m_made[0].fake->callCount("model/list"), 1u);
    EXPECT_EQ(m_codex->callCount("model/list"), 0u);
    EXPECT_EQ(record().at("model"), "m2");

    // An agent whose folder is gone cannot be checked.
    addAgent("gone", Map{{"cwd", m_projects.filePath(QStringLiteral("gone")).toStdString()}});
    EXPECT_EQ(configureFailure(R"({"modelId":"m2"})", "gone"), "invalid_project");
}

TEST_F(ConfigureTest, AFeaturesValueThatIsNotAListFailsTheCheckedConfiguration) {
    addAgent("odd", Map{{"features", "fast"}});
    // "no code" still means that the request failed, just without a code of its own; a success
    // would give "no failure".
    EXPECT_EQ(configureFailure(R"({"modelId":"m1"})", "odd"), "no code");
    EXPECT_EQ(record("odd").at("features"), "fast");
    // m1 is a valid model, yet it is not stored: the failure comes before any part of the record
    // is changed.
    EXPECT_TRUE(record("odd").at("model").is_null());
}
