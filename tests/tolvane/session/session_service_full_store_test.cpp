// Requests whose change the store cannot save because the file would grow past its limit: each
// is answered with session_store_too_large, and memory, the file and the phones keep to the state
// before the request.
#include "tests/tolvane/session/turn_engine_fixture.h"
#include "tolvane/session/runtime_exception.h"

#include <QDir>

#include <functional>

using namespace session_testing;

namespace {

constexpr std::int64_t fileLimit = 64 * 1024;

// The code of the failure as the relay host answers a phone with it: only the service's own
// failures carry their code there, anything else becomes remote_operation_failed.
std::string phoneCode(const std::function<void()>& action) {
    try {
        action();
    } catch (const tolvane::session::RuntimeException& failure) {
        return failure.code();
    } catch (const std::exception& failure) {
        return std::string("remote_operation_failed (") + failure.what() + ")";
    }
    return "no failure";
}

class FullStore : public TurnEngineFixture {
protected:
    void SetUp() override {
        TurnEngineFixture::SetUp();
        m_events.reset();
        await(m_service->close());
        // A closed Codex link stays closed: the new service gets a new one.
        m_codex = std::make_shared<testing_support::FakeCodexRpc>();
        m_codex->answer("thread/resume", FakeAnswer::result());
        m_codex->answer("turn/start", [this](const auto&) {
            Map turn{{"id", "turn-" + std::to_string(++m_turns)}, {"status", "inProgress"}};
            return FakeAnswer::result(Map{{"turn", turn}});
        });
        tolvane::session::SessionStoreOptions options;
        options.maxFileBytes = fileLimit;
        m_service = makeService(options);
        addAgent("a1", "thread-1");
        m_events = std::make_unique<EventLog>(*m_service);

        m_project = QDir(m_folder.path()).filePath(QStringLiteral("project"));
        ASSERT_TRUE(QDir().mkpath(m_project));
        m_project = QDir(m_project).canonicalPath();
        await(m_service->registerProject(m_project));
        m_codex->answer("thread/start", FakeAnswer::result(parsed(
                                            R"({"thread":{"id":"thread-new","name":null}})")));
        m_codex->answer("thread/name/set", FakeAnswer::result());
        m_codex->answer("thread/archive", FakeAnswer::result());
        m_codex->answer("thread/fork", FakeAnswer::result(parsed(
                                           R"({"thread":{"id":"thread-fork","name":null}})")));
        m_codex->answer("thread/read", [this](const std::optional<Map>& params) {
            Map thread{{"id", "thread-1"}, {"cwd", m_project.toStdString()}};
            if (params && params->contains("includeTurns") && params->at("includeTurns").as_bool())
                thread["turns"] = json::array();
            return FakeAnswer::result(Map{{"thread", std::move(thread)}});
        });
    }

    // Pads the store so that its file is `room` bytes short of the limit, and saves it.
    void fill(std::size_t room) {
        auto& store = m_service->store();
        store.creations().insertOrAssign("pad", "");
        const std::size_t base = store.encode().size();
        store.creations().insertOrAssign("pad", std::string(fileLimit - room - base, 'x'));
        ASSERT_EQ(store.encode().size(), fileLimit - room);
        await(store.save());
    }

    QByteArray savedFile() const {
        QFile file(QDir(m_folder.path()).filePath(QStringLiteral("sessions.json")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QString m_project;
};

} // namespace

TEST_F(FullStore, ARequestWhoseChangeCannotBeSavedIsRefusedAndUndone) {
    // The question is another agent's: a pending one makes its agent too busy to rename.
    addAgent("a2", "thread-2");
    notify("item/completed", R"({"threadId":"thread-2","turnId":"t0","item":{"id":"q1",
        "type":"agentMessage","delivery":"async","questions":[{"title":"Go on?"}]}})");
    ASSERT_TRUE(m_service->store().pendingAsyncQuestions().contains("a2:permission-q1"));
    fill(4);

    struct Case {
        const char* name;
        std::string type;
        Map message;
        // Announced before its save, so the phones must hear of the record again.
        bool announced = false;
    };
    const Case cases[] = {
        {"creation", "agent.create.request",
         Map{{"config", Map{{"provider", "codex"}, {"cwd", m_project.toStdString()}}},
             {"idempotencyKey", "k1"}}},
        {"fork", "agent.fork.request", Map{{"sourceAgentId", "a1"}, {"idempotencyKey", "k2"}}},
        {"send", "send_agent_message_request",
         Map{{"agentId", "a1"}, {"text", "hello"}, {"messageId", "m1"}}},
        {"rename", "update_agent_request", Map{{"agentId", "a1"}, {"name", "A longer name"}}},
        {"archive", "archive_agent_request", Map{{"agentId", "a1"}}, true},
        {"settings", "agent.config.apply.request",
         Map{{"agentId", "a1"}, {"config", Map{{"modeId", "full-access"}}}}},
        {"question answer", "agent_permission_response",
         Map{{"agentId", "a2"},
             {"requestId", "permission-q1"},
             {"response", parsed(R"({"behavior":"allow",
                                     "updatedInput":{"answers":{"Question 1":"yes"}}})")}}},
    };
    const std::string before = m_service->store().encode();
    const QByteArray onDisk = savedFile();
    const Map projection = m_service->projectManagedAgent(record());
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        m_events->clear();
        EXPECT_EQ(phoneCode([&] { handle(entry.type, entry.message); }), "session_store_too_large");
        EXPECT_EQ(m_service->store().encode(), before);
        EXPECT_EQ(savedFile(), onDisk);
        EXPECT_EQ(m_service->store().agents().size(), 2u);
        EXPECT_EQ(record().at("status"), "idle");
        // A phone told of a change before the refusal is told of the record as it stands.
        const Map last = lastProjection();
        EXPECT_TRUE(!entry.announced || !last.empty());
        if (!last.empty()) {
            EXPECT_EQ(platform::dumpJson(last), platform::dumpJson(projection));
        }
    }
    EXPECT_EQ(m_codex->callCount("turn/start"), 0u) << "no turn without its receipt saved";

    // What was refused can be done once there is room.
    m_service->store().creations().erase("pad");
    EXPECT_EQ(send(message("hello", "m1")).at("accepted"), true);
    const Case& answer = cases[std::size(cases) - 1];
    EXPECT_EQ(handle(answer.type, answer.message).at("accepted"), true);
    await(m_service->close());
    m_codex = std::make_shared<testing_support::FakeCodexRpc>();
    m_service = makeService();
    await(m_service->start());
    EXPECT_EQ(m_service->store().receipts().find("a1:m1")->at("status"), "accepted");
    EXPECT_TRUE(m_service->store().resolvedQuestions().contains("a2:permission-q1"));
}

// A question the store cannot keep would be lost at the next start: it is not raised.
TEST_F(FullStore, AQuestionThatCannotBeSavedIsNotRaised) {
    fill(4);
    const std::string before = m_service->store().encode();
    notify("item/completed", R"({"threadId":"thread-1","turnId":"t0","item":{"id":"q2",
        "type":"agentMessage","delivery":"async","questions":[{"title":"Go on?"}]}})");
    EXPECT_EQ(m_service->store().encode(), before);
    EXPECT_TRUE(record().at("pendingPermissions").as_array().empty());
    EXPECT_TRUE(eventsOf("agent_permission_request").empty());

    m_service->store().creations().erase("pad");
    notify("item/completed", R"({"threadId":"thread-1","turnId":"t0","item":{"id":"q2",
        "type":"agentMessage","delivery":"async","questions":[{"title":"Go on?"}]}})");
    EXPECT_EQ(record().at("pendingPermissions").as_array().size(), 1u);
}
