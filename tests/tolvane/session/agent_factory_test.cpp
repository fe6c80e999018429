// Creating agents on new Codex threads: parameters, records, events and creation keys.
#include "tests/tolvane/session/agent_factory_fixture.h"

using namespace session_testing;

// Follows one creation from end to end: the request Codex receives, the record in the reply, the
// stored and saved copies, and the single event. The creation key is empty here, which is why no
// creation entry is expected near the end.
TEST_F(AgentFactoryTest, CreatesAnAgentOnANewThreadInItsProject) {
    // Subscribed before the creation, so that the update it emits is caught.
    EventLog events(*m_service);
    // The preview a projection would show: the creation's reply is the plain record.
    m_service->live().previews.remember("thread-1", json::value("a preview"));
    const Map reply = create(project(), "", json::value("gpt-test"));

    const auto calls = m_codex->calls("thread/start");
    ASSERT_EQ(calls.size(), 1u);
    // The names are compared as an ordered list, so a moved, extra or missing member fails here,
    // while the next check covers the values.
    EXPECT_EQ(keysOf(*calls[0].params),
              (std::vector<std::string>{"cwd", "approvalPolicy", "approvalsReviewer", "sandbox",
                                        "experimentalRawEvents", "model"}));
    EXPECT_EQ(*calls[0].params, parsed(R"({"cwd":")" + project().toStdString() +
                                       R"(","approvalPolicy":"on-request",)"
                                       R"("approvalsReviewer":"user","sandbox":"workspace-write",)"
                                       R"("experimentalRawEvents":false,"model":"gpt-test"})"));

    const Map& agent = reply.at("agent").as_object();
    EXPECT_EQ(keysOf(agent), recordKeys());
    // Nothing registers the folder beforehand; creating an agent in it does, and the record then
    // points at that project.
    const auto projects = m_service->registeredProjects();
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(agent.at("cwd"), json::value(project().toStdString()));
    EXPECT_EQ(agent.at("projectId"), projects[0].at("projectId"));
    EXPECT_EQ(agent.at("provider"), "codex");
    EXPECT_EQ(agent.at("title"), "新会话");
    // The request asked for "gpt-test" but the record says "gpt-answered": the model in Codex's
    // answer wins over the requested one.
    EXPECT_EQ(agent.at("model"), "gpt-answered");
    EXPECT_EQ(agent.at("thinkingOptionId"), "medium");
    EXPECT_EQ(agent.at("createdAt"), agent.at("updatedAt"));
    EXPECT_EQ(agent.at("status"), "idle");
    EXPECT_EQ(agent.at("currentModeId"), "auto");
    EXPECT_EQ(agent.at("availableModes"), parsed(R"({"m":[{"id":"auto","label":"默认权限"},)"
                                                 R"({"id":"full-access","label":"完全访问"}]})")
                                              .at("m"));
    EXPECT_EQ(agent.at("features"), parsed(R"({"f":[{"id":"fast_mode","value":false}]})").at("f"));
    EXPECT_EQ(agent.at("persistence"),
              parsed(R"({"nativeHandle":"thread-1","sessionId":"thread-1"})"));
    EXPECT_FALSE(agent.contains("preview"));

    const std::string id(agent.at("id").as_string());
    // The reply and the stored record must be equal member by member, so nothing may be added to
    // just one of them.
    EXPECT_EQ(m_service->store().agents().at(id), agent);
    EXPECT_TRUE(m_service->live().resumedAgents.contains(id));
    // Kept in the form every turn of the agent carries.
    EXPECT_EQ(m_service->live().workspacePolicies.at(id).at("type"), "workspaceWrite");
    EXPECT_TRUE(m_service->store().creations().empty());
    EXPECT_TRUE(savedFile().at("agents").as_array().size() == 1);

    // The event may arrive after the reply, so the test waits for it instead of reading the log at
    // once.
    ASSERT_TRUE(spinUntil([&] { return events.all().size() == 1; }));
    const Map& event = events.all()[0];
    EXPECT_EQ(event.at("type"), "agent_update");
    EXPECT_EQ(event.at("payload").at("kind"), "upsert");
    EXPECT_EQ(event.at("payload").at("agent").at("id"), agent.at("id"));
    // The event carries the projection with the preview remembered above, unlike the reply, which
    // must not have that member.
    EXPECT_EQ(event.at("payload").at("agent").at("preview"), "a preview");
}

// Runs creations that differ in the requested model and in what the thread answer says, and checks
// which source the title and the model come from.
TEST_F(AgentFactoryTest, TakesTitlesAndModelsFromTheThreadOrTheRequest) {
    struct Case {
        const char* name;
        json::value requestModel;
        const char* answer; // members added to the default thread/start answer
        const char* title;
        const char* titleSource; // nullptr: absent
        json::value model;
        bool modelSent;
    };
    // Kept in a named string because the table stores just a pointer to its characters; a
    // temporary would be gone before the loop reads it.
    const std::string longName = R"({"name":")" + std::string(501, 'n') + R"("})";
    // A name of blanks or of 501 characters gives the default title without a titleSource, while a
    // usable name is kept with its outer spaces. For the model, the answer comes first and the
    // requested value second: with 7 requested and null answered, 7 is not sent to Codex but still
    // ends up in the record.
    const Case cases[] = {
        {"blank name", json::value("gpt-a"), R"({"name":"   "})", "新会话", nullptr,
         json::value("gpt-answered"), true},
        {"named thread", json::value(nullptr), R"({"name":"  Fix the build "})", "  Fix the build ",
         "provider", json::value("gpt-answered"), false},
        {"model not text", json::value(7), R"({"model":null})", "新会话", nullptr, json::value(7),
         false},
        {"no model anywhere", json::value(nullptr), R"({"model":null})", "新会话", nullptr,
         json::value(nullptr), false},
        {"too long a name", json::value("gpt-b"), longName.c_str(), "新会话", nullptr,
         json::value("gpt-answered"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, at(0) below would read the first case's call in each later case.
        m_codex->clearLogs();
        m_threadExtras = parsed(c.answer);
        // The empty key makes each case create a new agent; a repeated key would be answered from
        // the store with the first case's record.
        const Map agent = create(project(), "", c.requestModel).at("agent").as_object();
        EXPECT_EQ(agent.at("title"), c.title);
        if (c.titleSource) {
            EXPECT_EQ(agent.at("titleSource"), c.titleSource);
        } else {
            EXPECT_FALSE(agent.contains("titleSource"));
        }
        EXPECT_EQ(agent.at("model"), c.model);
        EXPECT_EQ(m_codex->calls("thread/start").at(0).params->contains("model"), c.modelSent);
        // The set of record members changes only by titleSource, which is left out rather than
        // stored as null.
        EXPECT_EQ(keysOf(agent), recordKeys(c.titleSource != nullptr));
    }
}

// Sends requests with one fault each and checks that they are refused before Codex is asked and
// before a project is registered.
TEST_F(AgentFactoryTest, RefusesBadConfigsAndFoldersAndStoresNothing) {
    QFile file(QDir(project()).filePath(QStringLiteral("notes.txt")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    struct Case {
        const char* name;
        Map message;
        const char* code;
    };
    // Leaves the provider valid unless a case sets it, so that a folder case fails because of its
    // folder alone.
    auto config = [](json::value cwd, json::value provider = "codex") {
        return Map{{"config", Map{{"provider", provider}, {"cwd", cwd}}}};
    };
    // The code depends on the kind of fault. A config of the wrong shape or provider is
    // "invalid_config", and a folder given as text but unusable is "invalid_project": cwd 5 falls
    // in the first group, cwd "" in the second.
    const Case cases[] = {
        {"no config", {}, "invalid_config"},
        {"config not a map", {{"config", "codex"}}, "invalid_config"},
        {"other provider", config(json::value(project().toStdString()), "other"), "invalid_config"},
        {"no provider", {{"config", Map{{"cwd", project().toStdString()}}}}, "invalid_config"},
        {"cwd not text", config(5), "invalid_config"},
        {"relative folder", config("some/project"), "invalid_project"},
        {"empty folder", config(""), "invalid_project"},
        {"missing folder",
         config(json::value(QDir(project()).filePath(QStringLiteral("gone")).toStdString())),
         "invalid_project"},
        {"a file", config(json::value(file.fileName().toStdString())), "invalid_project"},
        {"remote share", config("//server/share/project"), "invalid_project"},
        {"device path", config("\\\\?\\C:\\project"), "invalid_project"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure("agent.create.request", c.message), c.code);
    }
    // Checked once after the loop, so a single case that got through would show up here.
    EXPECT_EQ(m_codex->callCount("thread/start"), 0u);
    EXPECT_TRUE(m_service->store().agents().empty());
    EXPECT_TRUE(m_service->registeredProjects().empty());
}

// Covers creations that reach Codex but bring back no usable thread. The project is registered
// before the thread is started, so it stays even though the agent does not.
TEST_F(AgentFactoryTest, AFailedStartStoresNoAgentButKeepsTheProject) {
    struct Case {
        const char* name;
        FakeAnswer answer;
        const char* code;
    };
    // An answer that arrives without a non-empty text id gives "agent_creation_unknown", whereas a
    // rejection or a timeout passes on its own code.
    const Case cases[] = {
        {"no thread", FakeAnswer::result(parsed(R"({"model":"m"})")), "agent_creation_unknown"},
        {"thread not a map", FakeAnswer::result(parsed(R"({"thread":"t"})")),
         "agent_creation_unknown"},
        {"id not text", FakeAnswer::result(parsed(R"({"thread":{"id":4}})")),
         "agent_creation_unknown"},
        {"empty id", FakeAnswer::result(parsed(R"({"thread":{"id":""}})")),
         "agent_creation_unknown"},
        {"refused", FakeAnswer::rejected(), "codex_request_rejected"},
        {"timed out", FakeAnswer::timeout(), "codex_rpc_timeout"},
    };
    EventLog events(*m_service);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The queued answer serves one call, so the creation after the loop gets the fixture's
        // usual answer again.
        m_codex->enqueue("thread/start", c.answer);
        // All cases use the same key. If a failure were remembered under it, the later cases would
        // not reach their own queued answer and would report the wrong code.
        EXPECT_EQ(failure("agent.create.request", createMessage(project(), "key")), c.code);
    }
    EXPECT_TRUE(m_service->store().agents().empty());
    EXPECT_TRUE(m_service->store().creations().empty());
    // Six attempts in one folder leave one project, both in memory and in the saved file.
    EXPECT_EQ(m_service->registeredProjects().size(), 1u);
    EXPECT_EQ(savedFile().at("projects").as_array().size(), 1u);
    // An absent event can't be waited for, so a late one is given some time to appear before the
    // log is checked.
    spinFor(50ms);
    EXPECT_TRUE(events.all().empty());

    // After a failure the key makes a new attempt.
    const Map agent = create(project(), "key").at("agent").as_object();
    // The stored key is the client id and the request's key joined by a colon, which keeps the
    // keys of different clients apart.
    EXPECT_EQ(m_service->store().creations().at("phone-1:key"), agent.at("id").as_string());
}

// Takes one key through its life: shared while the creation runs, answered from the store
// afterwards, kept over a restart and dropped with the agent.
TEST_F(AgentFactoryTest, ACreationKeySharesTheRunningCreationAndAnswersLaterFromTheStore) {
    // Holding the start keeps the first creation unfinished when the second request comes in.
    m_codex->hold("thread/start");
    auto first =
        m_service->handle("agent.create.request", createMessage(project(), "k"), "phone-1");
    auto second =
        m_service->handle("agent.create.request", createMessage(project(), "k"), "phone-1");
    ASSERT_TRUE(spinUntil([&] { return m_codex->heldCount("thread/start") == 1; }));
    // Gives a second, unwanted start time to show up before the count is checked again.
    spinFor(20ms);
    EXPECT_EQ(m_codex->heldCount("thread/start"), 1u);
    // Ends the holding first, so that later starts in this test are answered at once; the next
    // line then lets the waiting one finish.
    m_codex->unhold("thread/start");
    m_codex->releaseAll("thread/start");
    const Map one = await(std::move(first));
    const Map two = await(std::move(second));
    EXPECT_EQ(one, two);
    EXPECT_EQ(m_codex->callCount("thread/start"), 1u);
    const std::string id(one.at("agent").at("id").as_string());
    EXPECT_EQ(m_service->store().creations().at("phone-1:k"), id);

    // After success: the projection of the same agent, without Codex.
    m_service->live().previews.remember("thread-1", json::value("a preview"));
    const Map third = create(project(), "k");
    EXPECT_EQ(m_codex->callCount("thread/start"), 1u);
    EXPECT_EQ(third.at("agent").at("id"), json::value(id));
    EXPECT_EQ(third.at("agent").at("preview"), "a preview");

    // Another client's key is its own; no key at all creates every time.
    const Map other = create(project(), "k", json::value(nullptr), "phone-2");
    EXPECT_NE(other.at("agent").at("id"), json::value(id));
    create(project(), "");
    create(project(), "");
    // One start for the shared key, one for the other client and two without a key make 4. Only
    // the first two leave a creation entry.
    EXPECT_EQ(m_codex->callCount("thread/start"), 4u);
    EXPECT_EQ(m_service->store().agents().size(), 4u);
    EXPECT_EQ(m_service->store().creations().size(), 2u);

    // The key survives a restart and is forgotten with its agent.
    restart();
    const Map again = create(project(), "k");
    EXPECT_EQ(again.at("agent").at("id"), json::value(id));
    // The fake's counts begin again with the restart, so 0 means the stored key alone gave the
    // answer.
    EXPECT_EQ(m_codex->callCount("thread/start"), 0u);
    // Deleting the agent also asks Codex to archive its thread, which needs an answer here.
    m_codex->answer("thread/archive", FakeAnswer::result());
    handle("delete_agent_request", {{"agentId", id}});
    const Map fresh = create(project(), "k");
    EXPECT_NE(fresh.at("agent").at("id"), json::value(id));
    EXPECT_EQ(m_codex->callCount("thread/start"), 1u);
}

// Reaches one folder by its plain path, through a link with a trailing slash and with a "/./" at
// the end. The path is resolved before the project is looked up, so the three agents share one
// project.
TEST_F(AgentFactoryTest, EverySpellingOfAFolderIsOneProject) {
    const QString link = QDir(m_folder.path()).filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(project(), link));
    const Map a = create(project(), "").at("agent").as_object();
    const Map b = create(link + QStringLiteral("/"), "").at("agent").as_object();
    const Map c = create(project() + QStringLiteral("/./"), "").at("agent").as_object();
    EXPECT_EQ(a.at("projectId"), b.at("projectId"));
    EXPECT_EQ(a.at("projectId"), c.at("projectId"));
    // The record holds the resolved folder, not the link the request named. This needs project()
    // itself to be a resolved path.
    EXPECT_EQ(b.at("cwd"), json::value(project().toStdString()));
    EXPECT_EQ(m_service->registeredProjects().size(), 1u);
    // Codex must get the resolved path too, or its threads would be filed under different folders.
    for (const auto& call : m_codex->calls("thread/start"))
        EXPECT_EQ(call.params->at("cwd"), json::value(project().toStdString()));
}
