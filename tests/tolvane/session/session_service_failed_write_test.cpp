// Changes whose write fails, as on a full disk: the request fails, and memory, the phones and the
// next start all keep to the state before the request.
#include "testing/codex_rpc_fake/fake_codex_threads.h"
#include "tests/tolvane/session/turn_engine_fixture.h"
#include "tolvane/session/session_store_file.h"

#include "platform/file_system.h"

#include <QDir>
#include <QFile>

#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

using namespace session_testing;

namespace {

// Writes the real file until told to fail; a write can be held until the test lets it go.
struct FailingDisk {
    std::atomic<bool> full{false};
    std::atomic<int> failNext{0};
    std::atomic<bool> open{true};
    // Writes from this number on wait, as while `open` is false.
    std::atomic<int> holdFrom{std::numeric_limits<int>::max()};
    std::atomic<int> started{0};
    // The numbers (counted by `started`) of further writes that fail.
    std::mutex guard;
    std::set<int> failing;

    void failWrites(std::initializer_list<int> numbers) {
        const std::lock_guard lock(guard);
        failing.insert(numbers);
    }

    tolvane::session::SessionStoreOptions options() {
        tolvane::session::SessionStoreOptions options;
        options.writer = [this](const QString& pending, const QString& target,
                                const std::string& text) {
            const int number = ++started;
            while (!open.load() || number >= holdFrom.load())
                std::this_thread::sleep_for(1ms);
            bool fails = full.load();
            {
                const std::lock_guard lock(guard);
                fails = failing.erase(number) > 0 || fails;
            }
            if (failNext.load() > 0) {
                --failNext;
                fails = true;
            }
            if (fails)
                throw platform::FileSystemError(ENOSPC, pending, "no space left on device");
            tolvane::session::writeSessionFile(pending, target, text);
        };
        // Only the close writes again in these tests: the loop runs only while a test awaits.
        options.rewriteDelay = std::chrono::hours(1);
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
        // Threads that had a turn: Codex keeps them across its restarts.
        m_threads.add("thread-1");
        m_threads.add("thread-2");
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
        m_threads.serve(*m_codex);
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
    testing_support::FakeCodexThreads m_threads;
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

// Codex tells of a creation, fork or archive while its save runs: the phones hear of the change
// only once the save holds, in the order of its own events.
TEST_F(FailedWrite, AChangeIsToldOnlyOnceItsSaveHolds) {
    struct Case {
        const char* name;
        std::string type;
        Map message;
        std::vector<std::string> told;
    };
    const Case cases[] = {
        {"creation",
         "agent.create.request",
         createMessage(m_project.toStdString(), "k1"),
         {"agent_update"}},
        {"fork",
         "agent.fork.request",
         Map{{"sourceAgentId", "a1"}, {"idempotencyKey", "k2"}},
         {"agent_update"}},
        {"archive",
         "archive_agent_request",
         Map{{"agentId", "a1"}},
         {"agent_archived", "agent_update"}},
        {"deletion", "delete_agent_request", Map{{"agentId", "a2"}}, {"agent_deleted"}},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        m_events->clear();
        // A fork's attempt is written first; the change's own write is the last.
        const int ownWrite = m_disk->started.load() + (entry.type == "agent.fork.request" ? 2 : 1);
        m_disk->holdFrom = ownWrite;
        auto changing = m_service->handle(entry.type, entry.message, "phone-1");
        ASSERT_TRUE(testing_support::waitFor([&] { return m_disk->started.load() == ownWrite; }));
        EXPECT_EQ(agentEvents(), std::vector<std::string>{}) << "while the save runs";
        m_disk->holdFrom = std::numeric_limits<int>::max();
        await(std::move(changing));
        EXPECT_EQ(agentEvents(), entry.told);
        if (entry.type == "archive_agent_request") {
            EXPECT_TRUE(platform::hasValue(
                m_events->payloads("agent_update").back().at("agent").as_object(), "archivedAt"));
        }
    }
}

// Codex archived the thread, and the save failed: Codex takes its archive back, so that the
// agent goes on as before. Where Codex could not, the agent's next change finds its thread
// archived in Codex and unarchives it first.
TEST_F(FailedWrite, AnAgentWhoseArchiveWasUndoneStaysUsable) {
    // Agents that had a turn: Codex cannot have forgotten their threads.
    for (const char* agentId : {"a1", "a2"})
        record(agentId)["lastUserMessageAt"] = "2026-12-01T10:00:00.000Z";
    await(m_service->store().save());
    m_codex->answer("config/read", FakeAnswer::result(Map{{"config", Map{}}}));
    m_codex->answer("turn/start", [](const auto&) {
        return FakeAnswer::result(Map{{"turn", Map{{"id", "turn-1"}, {"status", "inProgress"}}}});
    });
    m_disk->full = true;
    EXPECT_EQ(failure("archive_agent_request", Map{{"agentId", "a1"}}), "no code");
    EXPECT_FALSE(m_threads.archived("thread-1")) << "Codex took its archive back";
    m_codex->enqueue("thread/unarchive", FakeAnswer::disconnected());
    EXPECT_EQ(failure("delete_agent_request", Map{{"agentId", "a2"}}), "no code");
    ASSERT_TRUE(m_threads.archived("thread-2")) << "Codex could not take its archive back";
    m_disk->full = false;

    for (const std::string agentId : {"a1", "a2"}) {
        SCOPED_TRACE(agentId);
        EXPECT_EQ(failure("send_agent_message_request",
                          Map{{"agentId", agentId}, {"text", "hello"}, {"messageId", "m-1"}}),
                  "no failure");
        const std::string thread = SessionService::threadId(record(agentId));
        m_codex->notify(
            "turn/completed",
            Map{{"threadId", thread}, {"turn", Map{{"id", "turn-1"}, {"status", "completed"}}}});
        ASSERT_TRUE(spinUntil([&] { return !platform::hasValue(record(agentId), "activeTurn"); }));
        EXPECT_EQ(failure("update_agent_request", Map{{"agentId", agentId}, {"name", "Renamed"}}),
                  "no failure");
    }
    restart();
    EXPECT_EQ(failure("update_agent_request", Map{{"agentId", "a2"}, {"name", "Again"}}),
              "no failure");
    EXPECT_EQ(failure("archive_agent_request", Map{{"agentId", "a1"}}), "no failure");
    EXPECT_EQ(failure("delete_agent_request", Map{{"agentId", "a2"}}), "no failure");
    EXPECT_TRUE(m_threads.archived("thread-1"));
    EXPECT_TRUE(m_threads.archived("thread-2"));
    restart();
    EXPECT_FALSE(m_service->store().agents().contains("a2"));
    EXPECT_TRUE(platform::hasValue(record("a1"), "archivedAt"));
}

// A retry of a creation whose save still runs shares its outcome: it does not answer with an
// agent that the failing save then forgets.
TEST_F(FailedWrite, ARetryOfACreationInFlightSharesItsOutcome) {
    const Map message = createMessage(m_project.toStdString(), "k1");
    m_disk->open = false;
    m_disk->failNext = 1;
    const int writes = m_disk->started.load();
    auto first = m_service->handle("agent.create.request", message, "phone-1");
    ASSERT_TRUE(testing_support::waitFor([&] { return m_disk->started.load() == writes + 1; }));
    auto retry = m_service->handle("agent.create.request", message, "phone-1");
    m_disk->open = true;
    EXPECT_THROW(await(std::move(first)), platform::FileSystemError);
    EXPECT_THROW(await(std::move(retry)), platform::FileSystemError);
    EXPECT_EQ(m_codex->callCount("thread/start"), 1u);
    EXPECT_FALSE(m_service->store().creations().contains("phone-1:k1"));
}

// An undone change that a later snapshot carried to disk, where writing the file again failed
// too: the store writes it again, at the latest at its close, so the next start does not bring
// the change back.
TEST_F(FailedWrite, AnUndoneChangeOnDiskIsWrittenOverAtTheLatestAtClose) {
    const Map initial = record();
    m_disk->open = false;
    const int writes = m_disk->started.load();
    // The rename's own write and the undo's write again fail; the others' write between them
    // holds the rename.
    m_disk->failWrites({writes + 1, writes + 3});
    auto renaming = m_service->handle("update_agent_request",
                                      Map{{"agentId", "a1"}, {"name", "Renamed"}}, "phone-1");
    ASSERT_TRUE(testing_support::waitFor([&] { return m_disk->started.load() == writes + 1; }));
    auto othersSave = m_service->store().save();
    m_disk->open = true;
    EXPECT_THROW(await(std::move(renaming)), platform::FileSystemError);
    await(othersSave);
    ASSERT_EQ(m_disk->started.load(), writes + 3) << "the write again was tried and failed";
    ASSERT_TRUE(savedFile().contains("Renamed")) << "the fault this test is about";
    restart();
    EXPECT_EQ(record().at("title"), initial.at("title"));
}

// A fork whose accepted record could not be written: Codex made the fork, so a retry of its key
// is told that the outcome is unknown, also after a restart that read a snapshot written before
// the fork's failure was saved.
TEST_F(FailedWrite, AForkWhoseAcceptanceWasUndoneStaysUnknownAfterARestart) {
    const Map message{{"sourceAgentId", "a1"}, {"idempotencyKey", "k2"}};
    const int writes = m_disk->started.load();
    // The attempt holds, its acceptance fails, the write again holds, and then the disk is full.
    m_disk->failWrites({writes + 2, writes + 4, writes + 5});
    EXPECT_EQ(failure("agent.fork.request", message), "no code");
    ASSERT_EQ(m_disk->started.load(), writes + 4);
    m_disk->full = true;
    restart();
    m_disk->full = false;
    EXPECT_EQ(failure("agent.fork.request", message), "agent_fork_result_unknown");
    EXPECT_EQ(m_codex->callCount("thread/fork"), 0u);
}

// Deletions undone together put each agent back in its own place.
TEST_F(FailedWrite, UndoneDeletionsKeepTheStoreOrder) {
    addAgent("a3", "thread-3");
    m_threads.add("thread-3");
    await(m_service->store().save());
    m_disk->open = false;
    m_disk->full = true;
    const int writes = m_disk->started.load();
    auto first = m_service->handle("delete_agent_request", Map{{"agentId", "a1"}}, "phone-1");
    auto second = m_service->handle("delete_agent_request", Map{{"agentId", "a2"}}, "phone-1");
    ASSERT_TRUE(testing_support::waitFor([&] {
        return m_disk->started.load() == writes + 1 &&
               !m_service->store().agents().contains("a1") &&
               !m_service->store().agents().contains("a2");
    }));
    m_disk->open = true;
    EXPECT_THROW(await(std::move(first)), platform::FileSystemError);
    EXPECT_THROW(await(std::move(second)), platform::FileSystemError);
    std::vector<std::string> order;
    for (const auto& [id, agent] : m_service->store().agents())
        order.push_back(id);
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "a2", "a3"}));
}
