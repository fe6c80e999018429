/*
 * Runs a session service against a fake Codex that answers thread/start, so that tests can send
 * create requests and compare the replies with the store and its file. SetUp starts the service,
 * makes the project folder and then installs the scripted answer; restart() closes the service and
 * does the start and the script again on a fresh fake. The answer reads the thread counter and the
 * extra members at call time, so a test may change the extras between requests, and thread ids go
 * on counting after a restart.
 */
#pragma once

#include "tests/tolvane/session/session_service_fixture.h"

#include <QDir>
#include <QFile>

#include <string>
#include <vector>

namespace session_testing {

using testing_support::FakeAnswer;
using testing_support::spinFor;
using testing_support::spinUntil;

// A started service over the fake Codex whose thread/start makes threads "thread-1", "thread-2",
// ... in a project folder of the test's own.
class AgentFactoryTest : public SessionServiceFixture {
protected:
    void SetUp() override {
        SessionServiceFixture::SetUp();
        await(m_service->start());
        ASSERT_TRUE(QDir().mkpath(QDir(m_folder.path()).filePath(QStringLiteral("project"))));
        scriptCodex();
    }

    void scriptCodex() {
        m_codex->answer("thread/start", [this](const std::optional<Map>&) {
            Map thread{{"id", "thread-" + std::to_string(++m_threads)}, {"name", nullptr}};
            Map answer{{"thread", thread},
                       {"model", "gpt-answered"},
                       {"reasoningEffort", "medium"},
                       {"sandbox", Map{{"type", "workspaceWrite"}}}};
            // Applied last, so an extra replaces a default of the same name, such as the null
            // "name".
            for (const auto& [key, value] : m_threadExtras) {
                if (key == "model")
                    answer[key] = value;
                else
                    answer["thread"].as_object()[key] = value;
            }
            return FakeAnswer::result(std::move(answer));
        });
    }

    // The project folder, links resolved.
    QString project() const {
        // canonicalPath() gives an empty string for a folder that does not exist, so this holds
        // after SetUp has made it.
        return QDir(QDir(m_folder.path()).filePath(QStringLiteral("project"))).canonicalPath();
    }

    static Map createMessage(const QString& cwd, const std::string& key,
                             json::value model = nullptr) {
        // A null model or an empty key leaves its member out of the message altogether.
        Map config{{"provider", "codex"}, {"cwd", cwd.toStdString()}};
        if (!model.is_null())
            config["model"] = model;
        Map message{{"config", std::move(config)}};
        if (!key.empty())
            message["idempotencyKey"] = key;
        return message;
    }

    Map create(const QString& cwd, const std::string& key, json::value model = nullptr,
               std::string clientId = "phone-1") {
        return handle("agent.create.request", createMessage(cwd, key, std::move(model)),
                      std::move(clientId));
    }

    // Keeps the map's own order, so comparing with a list checks the order of the members too.
    static std::vector<std::string> keysOf(const Map& map) {
        std::vector<std::string> keys;
        for (const auto& entry : map)
            keys.emplace_back(entry.key());
        return keys;
    }

    // The order matters to the comparison: "titleSource" stands right after "title",
    // "forkedFromAgentId" at the very end.
    static std::vector<std::string> recordKeys(bool titleSource = false, bool forked = false) {
        std::vector<std::string> keys{"id", "provider", "title"};
        if (titleSource)
            keys.emplace_back("titleSource");
        for (const char* key :
             {"cwd", "projectId", "model", "thinkingOptionId", "createdAt", "updatedAt",
              "archivedAt", "lastUserMessageAt", "status", "activeTurn", "pendingPermissions",
              "currentModeId", "availableModes", "features", "persistence"})
            keys.emplace_back(key);
        if (forked)
            keys.emplace_back("forkedFromAgentId");
        return keys;
    }

    // sessions.json as written now.
    Map savedFile() const {
        QFile file(m_service->store().filePath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return parsed(file.readAll().toStdString());
    }

    // A new service over the same data folder and a new Codex link, as after a restart.
    void restart(tolvane::session::SessionStoreOptions options = {}) {
        // Closed and awaited first, so that two services never work on the same data folder at
        // once.
        await(m_service->close());
        m_codex = std::make_shared<testing_support::FakeCodexRpc>();
        m_service = makeService(std::move(options));
        await(m_service->start());
        scriptCodex();
        scriptAfterRestart();
    }
    // Lets a derived fixture script its further answers again, since the new fake has none of the
    // old ones.
    virtual void scriptAfterRestart() {}

    int m_threads = 0;
    // Members of the next thread/start answers' thread ("model" goes to the answer itself).
    Map m_threadExtras;
};

} // namespace session_testing
