// Changes whose write fails, as on a full disk: the request fails, and memory, the phones and the
// next start all keep to the state before the request.
#include "tests/tolvane/session/turn_engine_fixture.h"
#include "tolvane/session/session_store_file.h"

#include "platform/file_system.h"

#include <QDir>
#include <QFile>

#include <atomic>
#include <cerrno>
#include <thread>

using namespace session_testing;

namespace {

// Writes the real file until told to fail; a write can be held until the test lets it go.
struct FailingDisk {
    std::atomic<bool> full{false};
    std::atomic<int> failNext{0};
    std::atomic<bool> open{true};
    std::atomic<int> started{0};

    tolvane::session::SessionStoreOptions options() {
        tolvane::session::SessionStoreOptions options;
        options.writer = [this](const QString& pending, const QString& target,
                                const std::string& text) {
            ++started;
            while (!open.load())
                std::this_thread::sleep_for(1ms);
            if (failNext.load() > 0) {
                --failNext;
                throw platform::FileSystemError(ENOSPC, pending, "no space left on device");
            }
            if (full.load())
                throw platform::FileSystemError(ENOSPC, pending, "no space left on device");
            tolvane::session::writeSessionFile(pending, target, text);
        };
        return options;
    }
};

class FailedWrite : public TurnEngineFixture {
protected:
    void SetUp() override {
        TurnEngineFixture::SetUp();
        m_project = QDir(m_folder.path()).filePath(QStringLiteral("project"));
        ASSERT_TRUE(QDir().mkpath(m_project));
        m_project = QDir(m_project).canonicalPath();
        restart();
        addAgent("a1", "thread-1");
        // An undone deletion puts a1 back in its place, before a2, and gives back its creation
        // record.
        addAgent("a2", "thread-2");
        m_service->store().creations().insertOrAssign("phone-1:old", "a1");
        // Projects are registered beforehand, so that the requests' own saves are the ones that
        // fail: the agent's folder is a fork's folder.
        await(m_service->registerProject(m_project));
        await(m_service->registerProject(m_folder.path()));
        await(m_service->store().save());
    }

    // A new service over the same folder and the same disk, as after a restart.
    void restart() {
        m_events.reset();
        await(m_service->close());
        m_codex = std::make_shared<testing_support::FakeCodexRpc>();
        m_service = makeService(m_disk->options());
        await(m_service->start());
        m_events = std::make_unique<EventLog>(*m_service);
        m_codex->answer("thread/start", [this](const auto&) {
            Map thread{{"id", "thread-new-" + std::to_string(++m_threads)}, {"name", nullptr}};
            return FakeAnswer::result(Map{{"thread", thread}});
        });
        m_codex->answer("thread/fork", [this](const auto&) {
            Map thread{{"id", "thread-fork-" + std::to_string(++m_threads)},
                       {"status", Map{{"type", "idle"}}}};
            return FakeAnswer::result(Map{{"thread", thread}});
        });
        m_codex->answer("thread/name/set", FakeAnswer::result());
        m_codex->answer("thread/archive", FakeAnswer::result());
        m_codex->answer("thread/read", [](const auto&) {
            Map thread{{"id", "thread-1"}, {"turns", json::array()}};
            return FakeAnswer::result(Map{{"thread", std::move(thread)}});
        });
    }

    QByteArray savedFile() const {
        QFile file(QDir(m_folder.path()).filePath(QStringLiteral("sessions.json")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The events that tell phones of an agent's change.
    std::vector<std::string> agentEvents() {
        settle();
        std::vector<std::string> told;
        for (const std::string& type : m_events->types())
            if (type == "agent_update" || type == "agent_archived" || type == "agent_deleted")
                told.push_back(type);
        return told;
    }

    std::shared_ptr<FailingDisk> m_disk = std::make_shared<FailingDisk>();
    QString m_project;
    int m_threads = 0;
};

Map createMessage(const std::string& cwd, const std::string& key) {
    return {{"config", Map{{"provider", "codex"}, {"cwd", cwd}}}, {"idempotencyKey", key}};
}

} // namespace

TEST_F(FailedWrite, AChangeThatCannotBeWrittenIsUndoneUntoldAndAbsentAfterARestart) {
    struct Case {
        const char* name;
        std::string type;
        Map message;
    };
    const Case cases[] = {
        {"creation", "agent.create.request", createMessage(m_project.toStdString(), "k1")},
        {"fork", "agent.fork.request", Map{{"sourceAgentId", "a1"}, {"idempotencyKey", "k2"}}},
        {"rename", "update_agent_request", Map{{"agentId", "a1"}, {"name", "Renamed"}}},
        {"archive", "archive_agent_request", Map{{"agentId", "a1"}}},
        {"settings", "agent.config.apply.request",
         Map{{"agentId", "a1"}, {"config", Map{{"modeId", "full-access"}}}}},
        {"deletion", "delete_agent_request", Map{{"agentId", "a1"}}},
    };
    const std::string before = m_service->store().encode();
    const QByteArray onDisk = savedFile();
    ASSERT_FALSE(onDisk.isEmpty());
    m_disk->full = true;
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        m_events->clear();
        EXPECT_EQ(failure(entry.type, entry.message), "no code") << "the write's own failure";
        EXPECT_EQ(m_service->store().encode(), before);
        EXPECT_EQ(savedFile(), onDisk);
        EXPECT_EQ(agentEvents(), std::vector<std::string>{});
        EXPECT_TRUE(m_service->live().resumedAgents.empty()) << "no agent kept alive";
    }
    EXPECT_EQ(m_codex->callCount("thread/start"), 1u);
    EXPECT_EQ(m_codex->callCount("thread/fork"), 0u)
        << "Codex is asked only once the attempt holds";
    EXPECT_EQ(failure("agent.fork.request", cases[1].message), "no code")
        << "an attempt that was never kept does not block its key";

    m_disk->full = false;
    restart();
    EXPECT_EQ(m_service->store().encode(), before);

    // Each retry makes its change once.
    const Map created = handle(cases[0].type, cases[0].message);
    const Map forked = handle(cases[1].type, cases[1].message);
    EXPECT_EQ(handle(cases[2].type, cases[2].message).at("accepted"), true);
    EXPECT_EQ(handle(cases[0].type, cases[0].message).at("agent").at("id"),
              created.at("agent").at("id"));
    restart();
    const auto& agents = m_service->store().agents();
    EXPECT_EQ(agents.size(), 4u);
    EXPECT_EQ(m_service->store().creations().at("phone-1:k1"),
              std::string(created.at("agent").at("id").as_string()));
    EXPECT_EQ(m_service->store().forks().at("fork:phone-1:k2").at("state"), "accepted");
    EXPECT_TRUE(agents.contains(forked.at("agent").at("id").as_string()));
    EXPECT_EQ(agents.at("a1").at("title"), "Renamed");
}

// A failed write is known only once it ended, when later saves may already hold the change: the
// file is written again, and whatever others changed meanwhile stays.
TEST_F(FailedWrite, AnUndoneChangeLeavesNoLaterSnapshotBehindAndKeepsOthersChanges) {
    const Map initial = record();
    m_disk->open = false;
    m_disk->failNext = 1;
    const int writes = m_disk->started.load();
    auto renaming = m_service->handle("update_agent_request",
                                      Map{{"agentId", "a1"}, {"name", "Renamed"}}, "phone-1");
    ASSERT_TRUE(testing_support::waitFor([&] { return m_disk->started.load() == writes + 1; }));
    record()["model"] = "model-of-others";
    record()["updatedAt"] = "2030-01-01T00:00:00.000Z";
    auto othersSave = m_service->store().save();
    m_disk->open = true;
    EXPECT_THROW(await(std::move(renaming)), platform::FileSystemError);
    await(othersSave);
    EXPECT_EQ(agentEvents(), std::vector<std::string>{});

    auto check = [&](const Map& agent) {
        EXPECT_EQ(agent.at("title"), initial.at("title"));
        EXPECT_EQ(agent.contains("titleSource"), initial.contains("titleSource"));
        EXPECT_EQ(agent.at("model"), "model-of-others");
        EXPECT_EQ(agent.at("updatedAt"), "2030-01-01T00:00:00.000Z");
    };
    {
        SCOPED_TRACE("memory");
        check(record());
    }
    restart();
    SCOPED_TRACE("after a restart");
    check(record());
}
