// The account-limits provider: the snapshot of Codex's rate limits, one shared read, and
// failures reported in quotaError.
#include "tests/tolvane/session/model_catalog_fixture.h"

#include "tolvane/session/quota_reader.h"

using namespace model_catalog_testing;
using testing_support::spinUntil;
using tolvane::session::quotaSnapshot;

namespace {

// Comparing dumped text checks the order of the keys as well as their values.
std::string dumped(const json::value& value) {
    return platform::dumpJson(value);
}

// Names two providers in one request. The tests below expect the whole reply to be the quota
// object.
Map quotaRequest() {
    return parsed(R"({"providers":["pelvaro-speech-vocabulary","codex-account-limits"]})");
}

class QuotaTest : public ModelCatalogFixture {};

} // namespace

// Calls quotaSnapshot directly on parsed JSON, so neither the service nor the fake Codex takes
// part.
TEST(QuotaSnapshot, ChoosesAndShapesTheCodexWindows) {
    // The windows field holds only the expected array. The loop below wraps it in the object with
    // quotaVersion.
    struct Case {
        const char* name;
        const char* result;
        const char* windows;
    };
    // The cases bracket the limits. A usedPercent of 120 becomes 100 and -3 becomes 0, while a
    // resetsAt of 8639999999999 is kept and 8640000000000 turns into null. A bad percentage or
    // duration drops the whole window, but a bad resetsAt costs only that field.
    const std::vector<Case> cases = {
        {"by-id codex limits win over rateLimits",
         R"({"rateLimitsByLimitId":{"codex":{"primary":{"usedPercent":10,"windowDurationMins":60}}},
             "rateLimits":{"primary":{"usedPercent":99,"windowDurationMins":5}}})",
         R"([{"usedPercent":10,"windowDurationMins":60,"resetsAt":null}])"},
        {"by-id without codex falls back",
         R"({"rateLimitsByLimitId":{"other":{}},
             "rateLimits":{"limitId":"codex","secondary":{"usedPercent":2.5,"windowDurationMins":10080,
               "resetsAt":1767225600}}})",
         R"([{"usedPercent":2.5,"windowDurationMins":10080,"resetsAt":1767225600}])"},
        {"limits of another id", R"({"rateLimits":{"limitId":"gpt","primary":{"usedPercent":1,
             "windowDurationMins":5}}})",
         "[]"},
        {"limits not a map", R"({"rateLimits":[1]})", "[]"},
        {"nothing at all", "{}", "[]"},
        {"clamped, primary first",
         R"({"rateLimits":{"limitId":null,"secondary":{"usedPercent":-3,"windowDurationMins":1},
             "primary":{"usedPercent":120,"windowDurationMins":300,"resetsAt":8639999999999}}})",
         R"([{"usedPercent":100,"windowDurationMins":300,"resetsAt":8639999999999},)"
         R"({"usedPercent":0,"windowDurationMins":1,"resetsAt":null}])"},
        {"unusable windows left out",
         R"({"rateLimits":{"primary":{"usedPercent":5,"windowDurationMins":0},
             "secondary":{"usedPercent":"5","windowDurationMins":60}}})",
         "[]"},
        {"duration must be an integer",
         R"({"rateLimits":{"primary":{"usedPercent":5,"windowDurationMins":1.5},
             "secondary":{"usedPercent":5,"windowDurationMins":60,"resetsAt":8640000000000}}})",
         R"([{"usedPercent":5,"windowDurationMins":60,"resetsAt":null}])"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dumped(quotaSnapshot(parsed(c.result))),
                  R"({"quotaVersion":1,"windows":)" + std::string(c.windows) + "}")
            << c.name;
    }
    // Each text is pasted in unquoted, so the list covers zero, a negative, a fraction, a string,
    // null and a boolean. Reading window 0 also proves that the window itself survives.
    for (const char* reset : {"0", "-5", "12.5", R"("1767225600")", "null", "true"}) {
        const std::string result =
            std::string(
                R"({"rateLimits":{"primary":{"usedPercent":1,"windowDurationMins":5,"resetsAt":)") +
            reset + "}}}";
        EXPECT_TRUE(quotaSnapshot(parsed(result)).at("windows").at(0).at("resetsAt").is_null())
            << reset;
    }
}

TEST_F(QuotaTest, TheProviderAsksCodexWithEmptyParams) {
    m_codex->answer("account/rateLimits/read",
                    FakeAnswer::result(parsed(R"({"rateLimits":{"primary":{"usedPercent":42,
                        "windowDurationMins":300,"resetsAt":1767225600}}})")));
    EXPECT_EQ(dumped(handle("fetch_recent_provider_sessions_request", quotaRequest())),
              R"({"quotaVersion":1,"windows":[{"usedPercent":42,"windowDurationMins":300,)"
              R"("resetsAt":1767225600}]})");
    const auto calls = m_codex->calls("account/rateLimits/read");
    ASSERT_EQ(calls.size(), 1u);
    // The params must be present as an empty object: the optional is dereferenced here, so leaving
    // them out would not do.
    EXPECT_EQ(dumped(*calls[0].params), "{}");
}

TEST_F(QuotaTest, CodexFailuresAreReportedInQuotaError) {
    // The last answer is a plain runtime_error without a code of its own. It must end in the same
    // reply as the others, and handle has to return normally for all four.
    for (auto answer : {FakeAnswer::rejected(), FakeAnswer::timeout(), FakeAnswer::disconnected(),
                        FakeAnswer::failure(std::make_exception_ptr(std::runtime_error("odd")))}) {
        m_codex->answer("account/rateLimits/read", answer);
        EXPECT_EQ(dumped(handle("fetch_recent_provider_sessions_request", quotaRequest())),
                  R"({"quotaVersion":1,"windows":[],"quotaError":"unavailable"})");
    }
}

TEST_F(QuotaTest, ConcurrentRequestsShareOneRead) {
    m_codex->answer("account/rateLimits/read",
                    FakeAnswer::result(parsed(R"({"rateLimits":{"primary":{"usedPercent":7,
                        "windowDurationMins":60}}})")));
    // Holding the answer keeps the first read open, so that the second request arrives while it is
    // still under way.
    m_codex->hold("account/rateLimits/read");
    auto first = start("fetch_recent_provider_sessions_request", quotaRequest());
    auto second = start("fetch_recent_provider_sessions_request", quotaRequest());
    ASSERT_TRUE(spinUntil([&] { return m_codex->heldCount() == 1; }));
    // Gives the second request time to start a read of its own. Without the pause, the count of 1
    // could merely mean that it had not got that far.
    testing_support::spinFor(30ms);
    EXPECT_EQ(m_codex->heldCount(), 1u);
    // The hold ends before the release, so the later read in this test is answered at once.
    m_codex->unhold("account/rateLimits/read");
    m_codex->release("account/rateLimits/read");
    EXPECT_EQ(dumped(await(first)), dumped(await(second)));
    EXPECT_EQ(await(first).at("windows").as_array().size(), 1u);
    EXPECT_EQ(m_codex->callCount("account/rateLimits/read"), 1u);

    // Once answered, the next request reads afresh.
    handle("fetch_recent_provider_sessions_request", quotaRequest());
    // Requests share a read only while it is open. Its result is not kept for later ones, so this
    // count goes from 1 to 2.
    EXPECT_EQ(m_codex->callCount("account/rateLimits/read"), 2u);
}

TEST_F(QuotaTest, AfterTheCloseTheRequestFailsInsteadOfReportingQuota) {
    // A closed service must not look like a Codex failure: the caller gets the code
    // runtime_closed, not a reply with quotaError set to "unavailable".
    closeService();
    EXPECT_EQ(failure("fetch_recent_provider_sessions_request", quotaRequest()), "runtime_closed");
}
