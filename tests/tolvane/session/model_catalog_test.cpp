// Model lists per project folder: reshaping Codex's models, saved defaults, the per-project
// clients and the sharing of reads.
#include "tests/tolvane/session/model_catalog_fixture.h"

#include "tolvane/session/model_catalog.h"

#include <QFile>
#include <QLoggingCategory>

using namespace model_catalog_testing;
using testing_support::spinFor;
using testing_support::spinUntil;

namespace {

std::string dumped(const json::value& value) {
    return platform::dumpJson(value);
}

class ModelListTest : public ModelCatalogFixture {};

// The messages logged in one category, with its debug lines on, while it lives.
class CategoryLog {
public:
    // Replaces the process-wide message handler and filter rules, so the object should live no
    // longer than the part of a test that needs it.
    explicit CategoryLog(std::string category)
        : m_category(std::move(category)) {
        // A Qt message handler is a plain function without user data, so capture finds its object
        // through this static pointer. That allows one live CategoryLog at a time. It is set
        // before the handler is installed so that no early message is lost.
        s_current = this;
        QLoggingCategory::setFilterRules(QString::fromStdString(m_category + ".debug=true"));
        m_previous = qInstallMessageHandler(&CategoryLog::capture);
    }
    ~CategoryLog() {
        // The old handler comes back before s_current is cleared, the reverse of the constructor's
        // order.
        qInstallMessageHandler(m_previous);
        QLoggingCategory::setFilterRules(QString());
        s_current = nullptr;
    }
    // A copy's destructor would restore the handler and clear s_current while the first object is
    // still in use.
    CategoryLog(const CategoryLog&) = delete;
    CategoryLog& operator=(const CategoryLog&) = delete;

    // Counts messages that contain the text; a message that has it twice counts once.
    int count(const QString& text) const {
        return int(std::count_if(m_messages.begin(), m_messages.end(),
                                 [&](const QString& message) { return message.contains(text); }));
    }

private:
    // Messages of other categories are dropped and not passed to the previous handler, so they are
    // not printed while the log lives. A context may have no category, hence the null check before
    // the comparison.
    static void capture(QtMsgType, const QMessageLogContext& context, const QString& message) {
        if (s_current && context.category && s_current->m_category == context.category)
            s_current->m_messages.push_back(message);
    }

    static inline CategoryLog* s_current = nullptr;
    std::string m_category;
    QtMessageHandler m_previous = nullptr;
    std::vector<QString> m_messages;
};

} // namespace

TEST_F(ModelListTest, ReshapesCodexModelsForPhones) {
    // Efforts are trimmed, and "default" is not an option. The second "low" replaces the first
    // one's label with "Quick" but keeps its place. "high" has a null description, so its id
    // becomes its label. The default "xhigh" is not among the listed efforts and is added at the
    // end. Entries that are not maps are passed over, for efforts and models alike.
    m_codex->answer("model/list", FakeAnswer::result(parsed(R"({"data":[
        {"id":"m1","model":"m1-model","displayName":"Model One","isDefault":true,
         "supportedReasoningEfforts":[
            {"reasoningEffort":" low ","description":"Fast"},
            {"reasoningEffort":"default","description":"skipped"},
            {"reasoningEffort":"","description":"skipped"},
            {"reasoningEffort":"high","description":null},
            {"reasoningEffort":"low","description":"Quick"},
            "not a map"],
         "defaultReasoningEffort":"xhigh",
         "serviceTiers":[{"id":"priority","name":"Fast"},{"id":"flex","label":"Flex"}]},
        {"id":null,"model":"m2","displayName":null},
        "not a model"],"nextCursor":null})")));

    const Map reply = handle("list_provider_models_request", parsed(R"({"provider":"codex"})"));

    // A "default" tier is put in front of each model's own tiers, and a tier's name falls back to
    // its label, as for "Flex". The second model has a null id and displayName, so its model name
    // "m2" serves as both id and label.
    EXPECT_EQ(
        dumped(reply),
        R"({"provider":"codex","models":[)"
        R"({"id":"m1","label":"Model One","isDefault":true,"defaultThinkingOptionId":"xhigh",)"
        R"("thinkingOptions":[{"id":"low","label":"Quick"},{"id":"high","label":"high"},)"
        R"({"id":"xhigh","label":"xhigh"}],"serviceTiers":[{"id":"default","name":"标准"},)"
        R"({"id":"priority","name":"Fast"},{"id":"flex","name":"Flex"}]},)"
        R"({"id":"m2","label":"m2","isDefault":false,"defaultThinkingOptionId":null,)"
        R"("thinkingOptions":[],"serviceTiers":[{"id":"default","name":"标准"}]}]})");
    const auto calls = m_codex->calls("model/list");
    // Stops the test before calls[0] would be read from an empty list.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(dumped(*calls[0].params), R"({"includeHidden":false,"limit":100})");
    // Neither method answered, so both were asked; without cwd config/read gets no folder.
    EXPECT_EQ(m_codex->callCount("getUserSavedConfig"), 1u);
    ASSERT_EQ(m_codex->calls("config/read").size(), 1u);
    EXPECT_EQ(dumped(*m_codex->calls("config/read")[0].params), "{}");
}

TEST_F(ModelListTest, SavedDefaultsDecideTheDefaultModelAndEffort) {
    // "b" has a model name that differs from its id, so a saved model can be matched by either.
    // Both models list just "low", so any other default effort must come from the saved settings.
    const auto models = parsed(R"({"data":[
        {"id":"a","isDefault":true,"supportedReasoningEfforts":[{"reasoningEffort":"low"}]},
        {"id":"b","model":"b-model","supportedReasoningEfforts":[{"reasoningEffort":"low"}]}]})");
    struct Case {
        const char* name;
        std::optional<std::string> saved;      // getUserSavedConfig's result, none: it fails
        std::optional<std::string> configRead; // config/read's result, none: it fails
        std::string defaults;                  // isDefault of a and b, then both default efforts
        // False where getUserSavedConfig gives both a model and an effort, which leaves nothing to
        // ask config/read for.
        bool readsConfig;
    };
    // In the first case " b-model " is trimmed and matches b by its model name, and "max" becomes
    // the default of both models although neither lists it. In the second, the effort "default"
    // counts as none, so "high" comes from config/read, but that answer's model "a" does not
    // displace the saved "b". The other cases end at the list's own values: a is the default and
    // both efforts are "low".
    const std::vector<Case> cases = {
        {"saved model and effort",
         R"({"config":{"model":" b-model ","modelReasoningEffort":"max"}})", std::nullopt,
         "false true max max", false},
        {"saved model, effort from config/read",
         R"({"config":{"model":"b","modelReasoningEffort":"default"}})",
         R"({"config":{"model":"a","model_reasoning_effort":"high"}})", "false true high high",
         true},
        {"saved model 'default' counts as none", R"({"config":{"model":"default"}})", std::nullopt,
         "true false low low", true},
        {"saved model not in the list", R"({"config":{"model":"gone"}})", std::nullopt,
         "true false low low", true},
        {"both calls fail", std::nullopt, std::nullopt, "true false low low", true},
        {"config not a map", R"({"config":"b"})", R"({"config":["a"]})", "true false low low",
         true},
        {"over-long saved model", R"({"config":{"model":")" + std::string(501, 'b') + R"("}})",
         std::nullopt, "true false low low", true},
    };
    for (const auto& c : cases) {
        // Call counts must start from zero for each case, or the check for one config/read below
        // would count earlier cases.
        m_codex->clearLogs();
        m_codex->answer("model/list", FakeAnswer::result(models));
        m_codex->answer("getUserSavedConfig", c.saved
                                                  ? FakeAnswer::result(parsed(*c.saved))
                                                  : FakeAnswer::error("codex_request_rejected"));
        // The two methods fail in different ways, one rejected and one timed out. Either way the
        // list is still returned.
        m_codex->answer("config/read", c.configRead ? FakeAnswer::result(parsed(*c.configRead))
                                                    : FakeAnswer::timeout());
        const Map reply = handle("list_provider_models_request");
        const auto& entries = reply.at("models").as_array();
        ASSERT_EQ(entries.size(), 2u) << c.name;
        std::string seen;
        for (const auto& entry : entries)
            seen += std::string(entry.at("isDefault").as_bool() ? "true" : "false") + " ";
        for (const auto& entry : entries)
            seen += dumped(entry.at("defaultThinkingOptionId")) + " ";
        // Dumped efforts carry JSON quotes and each part ends in a space. Without them, the parts
        // false, true, "max", "max" read "false true max max", the form the cases use.
        std::erase(seen, '"');
        seen.pop_back();
        EXPECT_EQ(seen, c.defaults) << c.name;
        EXPECT_EQ(m_codex->callCount("config/read") == 1, c.readsConfig) << c.name;
    }
}

TEST_F(ModelListTest, ASavedEffortIsTheOnlyOptionOfAModelWithoutEfforts) {
    // getUserSavedConfig has no scripted answer yet, so the first request has no effort from the
    // model or from saved settings.
    m_codex->answer("model/list", FakeAnswer::result(parsed(R"({"data":[{"id":"bare"}]})")));
    Map reply = handle("list_provider_models_request");
    EXPECT_EQ(dumped(reply.at("models").at(0).at("thinkingOptions")), "[]");
    EXPECT_TRUE(reply.at("models").at(0).at("defaultThinkingOptionId").is_null());

    // The service is not restarted. The new answer counts because the saved settings are asked for
    // again with each read.
    m_codex->answer("getUserSavedConfig",
                    FakeAnswer::result(parsed(R"({"config":{"modelReasoningEffort":"medium"}})")));
    reply = handle("list_provider_models_request");
    EXPECT_EQ(dumped(reply.at("models").at(0).at("thinkingOptions")),
              R"([{"id":"medium","label":"medium"}])");
    EXPECT_EQ(reply.at("models").at(0).at("defaultThinkingOptionId"), "medium");
}

TEST_F(ModelListTest, AModelListThatCannotBeReadFailsTheRequest) {
    // Three kinds of failure with their own codes: a malformed model inside a proper list, a
    // "data" value that is not a list, and an error from Codex itself, whose code is passed on
    // unchanged.
    m_codex->answer(
        "model/list",
        FakeAnswer::result(parsed(R"({"data":[{"id":"x","supportedReasoningEfforts":"low"}]})")));
    EXPECT_EQ(failure("list_provider_models_request"), "remote_operation_failed");
    m_codex->answer("model/list", FakeAnswer::result(parsed(R"({"data":{}})")));
    EXPECT_EQ(failure("list_provider_models_request"), "codex_invalid_catalog");
    m_codex->answer("model/list", FakeAnswer::error("codex_rpc_timeout"));
    EXPECT_EQ(failure("list_provider_models_request"), "codex_rpc_timeout");
}

TEST_F(ModelListTest, OnlyTheCodexProviderIsServed) {
    // A list is ready, so a request that wrongly got through would succeed and be noticed.
    m_codex->answer("model/list", FakeAnswer::result(parsed(R"({"data":[]})")));
    for (const char* provider :
         {R"({"provider":"other"})", R"({"provider":5})", R"({"provider":""})"})
        EXPECT_EQ(failure("list_provider_models_request", parsed(provider)), "unsupported_provider")
            << provider;
    // The provider is checked before Codex is asked for anything.
    EXPECT_EQ(m_codex->callCount("model/list"), 0u);
    // A null provider is taken as Codex, unlike the number 5, which is refused above.
    EXPECT_EQ(handle("list_provider_models_request", parsed(R"({"provider":null})")).at("provider"),
              "codex");
}

TEST_F(ModelListTest, FoldersThatAreNotLocalAbsoluteFoldersAreRefusedUntouched) {
    const QString file = m_projects.filePath(QStringLiteral("file.txt"));
    // The file has to exist, so that it is refused for not being a folder rather than for being
    // missing.
    QFile(file).open(QIODevice::WriteOnly);
    // The list mixes wrong spellings, such as relative, network, device and Qt resource paths,
    // with well-formed paths that are missing, name a file or contain a null character.
    const std::vector<QString> refused = {
        QStringLiteral("relative/folder"),
        QStringLiteral("\\\\server\\share"),
        QStringLiteral("\\\\server\\share\\project"),
        QStringLiteral("//server/share/project"),
        QStringLiteral("\\\\?\\C:\\work"),
        QStringLiteral("\\\\.\\pipe\\codex-ipc"),
        QStringLiteral("//?/C:/work"),
        QStringLiteral(":/resources"),
        m_projects.filePath(QStringLiteral("missing")),
        file,
        m_projects.path() + QStringLiteral("/a") + QChar(u'\0') + QStringLiteral("b"),
        // An existing local folder in a UNC spelling: only the spelling refuses it.
        QStringLiteral("/") + folder(QStringLiteral("exists")),
    };
    for (const QString& cwd : refused) {
        EXPECT_EQ(failure("list_provider_models_request", listRequest(cwd)), "invalid_project")
            << cwd.toStdString();
        EXPECT_EQ(failure("refresh_providers_snapshot_request", listRequest(cwd)),
                  "invalid_project")
            << cwd.toStdString();
    }
    // Both requests refuse the folder before a client is made for it, and they do not fall back to
    // the main client.
    EXPECT_TRUE(m_made.empty());
    EXPECT_EQ(m_codex->callCount("model/list"), 0u);
}

TEST_F(ModelListTest, AFolderIsReadThroughItsOwnClientInTheResolvedFolder) {
    const QString real = folder(QStringLiteral("real"));
    const QString link = m_projects.filePath(QStringLiteral("link"));
    // The test means nothing without the link, so it stops here if the link cannot be made.
    ASSERT_TRUE(QFile::link(real, link));

    const Map reply = handle("list_provider_models_request", listRequest(link));
    EXPECT_EQ(reply.at("models").at(0).at("id"), "p");
    ASSERT_EQ(m_made.size(), 1u);
    // The client is made for the link's target, not for the link.
    EXPECT_EQ(m_made[0].folder, real);
    EXPECT_EQ(m_made[0].fake->callCount("model/list"), 1u);
    EXPECT_EQ(m_codex->callCount("model/list"), 0u);
    // config/read names the folder as the phone spelled it.
    ASSERT_EQ(m_made[0].fake->calls("config/read").size(), 1u);
    EXPECT_EQ(m_made[0].fake->calls("config/read")[0].params->at("cwd").as_string(),
              link.toStdString());

    // Another spelling of the same folder reads through the same client.
    handle("list_provider_models_request", listRequest(real + QStringLiteral("/./")));
    // Clients are looked up by resolved folder, so "real/./" finds the one made through the link.
    // The list itself is not cached: the second request reads it again.
    EXPECT_EQ(m_made.size(), 1u);
    EXPECT_EQ(m_made[0].fake->callCount("model/list"), 2u);
}

TEST_F(ModelListTest, AtMostSixteenClientsAreKeptAndTheOldestIsClosedFirst) {
    std::vector<QString> folders;
    for (int i = 0; i < 17; ++i)
        folders.push_back(folder(QStringLiteral("project-%1").arg(i)));
    // Fills the limit exactly, with folders 0 to 15, so nothing is closed yet.
    for (int i = 0; i < 16; ++i)
        handle("list_provider_models_request", listRequest(folders[i]));
    EXPECT_EQ(m_made.size(), 16u);
    EXPECT_TRUE(m_closeOrder->empty());

    handle("list_provider_models_request", listRequest(folders[16]));
    ASSERT_EQ(m_made.size(), 17u);
    // The 17th folder pushes out folder 0, which leaves folders 1 to 16.
    EXPECT_EQ(*m_closeOrder, std::vector<QString>{folders[0]});
    EXPECT_TRUE(m_made[0].fake->isClosed());

    // A folder that still has its client makes no new one; the first folder needs a new client
    // and evicts the second.
    handle("list_provider_models_request", listRequest(folders[5]));
    EXPECT_EQ(m_made.size(), 17u);
    // Folder 0 lost its client above, so it gets a new one as the 18th made. Folder 1 is now the
    // oldest and goes, which leaves folders 2 to 16 and then 0.
    handle("list_provider_models_request", listRequest(folders[0]));
    ASSERT_EQ(m_made.size(), 18u);
    EXPECT_EQ(*m_closeOrder, (std::vector<QString>{folders[0], folders[1]}));

    // Closing the service closes the rest in the order they were made.
    closeService();
    std::vector<QString> expected = {folders[0], folders[1]};
    // Folder 5 was read again above, yet it is still closed between 4 and 6. The order is that of
    // making, and using a client does not renew its place.
    for (int i = 2; i < 17; ++i)
        expected.push_back(folders[i]);
    expected.push_back(folders[0]);
    EXPECT_EQ(*m_closeOrder, expected);
    for (const auto& made : m_made)
        EXPECT_TRUE(made.fake->isClosed());
}

TEST_F(ModelListTest, ARefreshRestartsTheFolderClientOrRereadsThroughTheMainClient) {
    const QString project = folder(QStringLiteral("project"));
    handle("list_provider_models_request", listRequest(project));
    ASSERT_EQ(m_made.size(), 1u);

    // A refresh with a folder closes that folder's client, makes a new one and reads the list
    // through it before it answers.
    EXPECT_EQ(dumped(handle("refresh_providers_snapshot_request", listRequest(project))),
              R"({"acknowledged":true})");
    ASSERT_EQ(m_made.size(), 2u);
    EXPECT_TRUE(m_made[0].fake->isClosed());
    EXPECT_EQ(m_made[1].folder, project);
    EXPECT_EQ(m_made[1].fake->callCount("model/list"), 1u);

    // Project fakes get a list from the fixture, but the main fake has none until a test scripts
    // it.
    m_codex->answer("model/list", FakeAnswer::result(parsed(R"({"data":[]})")));
    handle("refresh_providers_snapshot_request");
    handle("refresh_providers_snapshot_request");
    // Without a folder, each refresh reads again through the main client, which is neither
    // replaced nor joined by a project client.
    EXPECT_EQ(m_codex->callCount("model/list"), 2u);
    EXPECT_EQ(m_made.size(), 2u);
}

TEST_F(ModelListTest, ConcurrentReadsOfOneFolderTextShareOneRead) {
    m_codex->answer("model/list", FakeAnswer::result(parsed(R"({"data":[{"id":"m"}]})")));
    // Held calls stay unanswered until released, which keeps the first read open while the other
    // requests arrive.
    m_codex->hold("model/list");
    auto first = start("list_provider_models_request");
    auto second = start("list_provider_models_request", parsed(R"({"cwd":""})"));
    // A refresh must not be handed a read that began before it, so it gets one of its own.
    auto refresh = start("list_provider_models_request", parsed(R"({"refresh":true})"));
    ASSERT_TRUE(spinUntil([&] { return m_codex->heldCount("model/list") == 1; }));
    // One held call is also what a moment too early would show. The extra time lets a wrong second
    // read appear before the count is checked again.
    spinFor(50ms);
    // The refresh waits in the lane behind the shared read.
    EXPECT_EQ(m_codex->heldCount("model/list"), 1u);

    m_codex->release("model/list");
    // The hold is still on after the release, so the single held call seen now is the refresh's
    // own read, started once the shared one was done.
    ASSERT_TRUE(spinUntil([&] {
        return first.isDone() && second.isDone() && m_codex->heldCount("model/list") == 1;
    }));
    EXPECT_EQ(dumped(first.result()), dumped(second.result()));
    // The hold is lifted first so that later reads pass freely; release then frees the one already
    // waiting.
    m_codex->unhold("model/list");
    m_codex->release("model/list");
    await(refresh);
    // Three requests took two reads: one shared, one for the refresh.
    EXPECT_EQ(m_codex->callCount("model/list"), 2u);

    // The shared read is forgotten once done: the next request reads again.
    handle("list_provider_models_request");
    EXPECT_EQ(m_codex->callCount("model/list"), 3u);
}

TEST_F(ModelListTest, AFailedSharedReadFailsEverySharerAndIsNotKept) {
    m_codex->hold("model/list");
    m_codex->answer("model/list", FakeAnswer::disconnected());
    auto first = start("list_provider_models_request");
    auto second = start("list_provider_models_request");
    ASSERT_TRUE(spinUntil([&] { return m_codex->heldCount("model/list") == 1; }));
    m_codex->unhold("model/list");
    m_codex->release("model/list");
    // Both requests are already running, so the helper failure(), which sends a new one, cannot be
    // used. Each future is awaited by itself to show that both sharers get the error and its code.
    for (auto* request : {&first, &second}) {
        try {
            await(*request);
            ADD_FAILURE() << "the shared read succeeded";
        } catch (const platform::CodedError& error) {
            EXPECT_EQ(error.code(), "codex_disconnected");
        }
    }
    m_codex->answer("model/list", FakeAnswer::result(parsed(R"({"data":[]})")));
    EXPECT_EQ(dumped(handle("list_provider_models_request")),
              R"({"provider":"codex","models":[]})");
    // One failed read for the two sharers and one for the request after it: the failure was
    // neither retried for the second sharer nor kept.
    EXPECT_EQ(m_codex->callCount("model/list"), 2u);
}

TEST_F(ModelListTest, ReadsOfDifferentFoldersRunOneAtATime) {
    const QString a = folder(QStringLiteral("a"));
    const QString b = folder(QStringLiteral("b"));
    // Set before the first request, so each new client holds even its first read.
    m_onClientMade = [](FakeCodexRpc& fake) { fake.hold("model/list"); };
    auto first = start("list_provider_models_request", listRequest(a));
    ASSERT_TRUE(spinUntil([&] { return !m_made.empty() && m_made[0].fake->heldCount() == 1; }));
    auto second = start("list_provider_models_request", listRequest(b));
    // Gives the second request time to make its client if it wrongly did not wait. The check that
    // follows is for something that must not happen, so there is no state to wait for.
    spinFor(50ms);
    EXPECT_EQ(m_made.size(), 1u) << "the second folder's client was prepared during the first read";

    m_made[0].fake->release("model/list");
    await(first);
    // The second client appears once the first read is done. Its own hold is still on, so it has
    // to be released as well.
    ASSERT_TRUE(spinUntil([&] { return m_made.size() == 2 && m_made[1].fake->heldCount() == 1; }));
    m_made[1].fake->release("model/list");
    EXPECT_EQ(await(second).at("models").at(0).at("id"), "p");
}

TEST_F(ModelListTest, AReadCutShortByTheCloseFailsAndLeavesNoClient) {
    const QString project = folder(QStringLiteral("project"));
    m_onClientMade = [](FakeCodexRpc& fake) { fake.hold("model/list"); };
    auto read = start("list_provider_models_request", listRequest(project));
    ASSERT_TRUE(spinUntil([&] { return !m_made.empty() && m_made[0].fake->heldCount() == 1; }));
    // The read is still held here, so closing the service has to end it rather than wait for its
    // answer.
    closeService();
    EXPECT_TRUE(m_made[0].fake->isClosed());
    // Checked without waiting: by the time the close has finished, the cut-off read has already
    // failed.
    EXPECT_TRUE(read.failed());
    EXPECT_EQ(failure("list_provider_models_request", listRequest(project)), "runtime_closed");
    // The request after the close fails with "runtime_closed" and makes no new client for the
    // folder.
    EXPECT_EQ(m_made.size(), 1u);
}

TEST(LocalFolderPath, RefusesRemoteAndRelativeSpellings) {
    using tolvane::session::isLocalFolderPath;
    // The root and temporary folders are local in the platform's own spelling, so the refusals
    // below are not just a function that refuses everything.
    EXPECT_TRUE(isLocalFolderPath(QDir::rootPath()));
    EXPECT_TRUE(isLocalFolderPath(QDir::tempPath()));
    // Two leading separators mark a remote path in any mix of slashes, as in "/\server" and
    // "\/server", so checking for a doubled character alone would not do. ":/x" is a Qt resource
    // path.
    for (const char* path : {"", "x", "./x", "\\\\server\\share", "//server/share", "\\\\?\\C:\\",
                             "\\\\.\\pipe\\x", "/\\server\\share", "\\/server/share", ":/x"})
        EXPECT_FALSE(isLocalFolderPath(QString::fromUtf8(path))) << path;
}

TEST_F(ModelListTest, ACodexWithoutSavedDefaultsIsToldOncePerProcess) {
    // getUserSavedConfig is left without an answer, so each read finds no saved defaults and has
    // reason to log it.
    m_codex->answer("model/list", FakeAnswer::result(parsed(R"({"data":[{"id":"m"}]})")));
    const QString project = folder(QStringLiteral("project"));
    CategoryLog log("pelvaro.session.models");
    // The returned function owns a copy of the request, since it runs later, when the step is
    // reached.
    auto read = [&](Map request) {
        return [this, request] { handle("list_provider_models_request", request); };
    };
    struct Step {
        const char* what;
        std::function<void()> act;
        // A running total over all steps and not a count for this one, as the log is not cleared
        // in between.
        int told; // lines so far
    };
    // The steps build on each other and must run in this order. The main Codex is told of once,
    // and once more after its disconnect, however many reads follow. The folder's client adds a
    // line, and so does its replacement, during the read that the refresh makes. The two timeouts
    // each add one: 1, 1, 2, 3, 4, 6.
    const Step steps[] = {
        {"first read", read({}), 1},
        {"more reads of the same Codex",
         [&] {
             read({})();
             read({})();
         },
         1},
        {"its Codex went away",
         [&] {
             m_codex->notify("runtime/disconnected");
             // Lets the service take in the disconnect before the next read; otherwise that read
             // could still count as the same Codex.
             spinFor(20ms);
             read({})();
             read({})();
         },
         2},
        {"a folder's own Codex",
         [&] {
             read(listRequest(project))();
             read(listRequest(project))();
         },
         3},
        {"the folder's Codex restarted by a refresh",
         [&] { handle("refresh_providers_snapshot_request", listRequest(project)); }, 4},
        // A lost answer says nothing lasting about that Codex.
        {"answers that time out",
         [&] {
             // One timeout is queued for each of the two reads below.
             m_codex->enqueue("getUserSavedConfig", FakeAnswer::timeout());
             m_codex->enqueue("getUserSavedConfig", FakeAnswer::timeout());
             read({})();
             read({})();
         },
         6},
    };
    for (const auto& step : steps) {
        step.act();
        EXPECT_EQ(log.count(QStringLiteral("no saved Codex defaults")), step.told) << step.what;
    }
    // Every read still asks: a Codex that gains the method is heard at once.
    EXPECT_EQ(m_codex->callCount("getUserSavedConfig"), 7u);
}
