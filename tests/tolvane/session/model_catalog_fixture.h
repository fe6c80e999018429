/*
 * Gives tests a started session service that talks to fake Codex clients and keeps its data in
 * temporary folders. SetUp passes the service one main fake and a factory. When the service needs
 * a client for a folder, the factory scripts a fake, records it in m_made and returns a
 * ProjectClient that forwards to it. Tests send requests as "phone-1", waiting for the answer or
 * keeping a future, then inspect the fakes' calls and the shared close order. TearDown closes the
 * service unless the test already did.
 */
#pragma once

#include "testing/codex_rpc_fake/codex_rpc_fake.h"
#include "testing/session_fakes/session_fakes.h"
#include "testing/test_main/await.h"
#include "testing/test_main/failure_code.h"
#include "tolvane/session/session_service.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace model_catalog_testing {

namespace json = platform::json;
using Map = platform::json::object;
using namespace std::chrono_literals;
using testing_support::await;
using testing_support::FakeAnswer;
using testing_support::FakeCodexRpc;
using tolvane::session::SessionService;

inline Map parsed(std::string_view text) {
    return platform::parseJsonObject(text);
}

// A per-project client handed to the service, forwarding to a fake that the test keeps, so that
// the fake outlives the service's eviction of the client and can be inspected afterwards.
class ProjectClient : public tolvane::codex::CodexRpc {
public:
    ProjectClient(std::shared_ptr<FakeCodexRpc> fake, QString folder,
                  std::shared_ptr<std::vector<QString>> closeOrder)
        : m_fake(std::move(fake))
        , m_folder(std::move(folder))
        , m_closeOrder(std::move(closeOrder)) {}

    platform::BroadcastStream<json::object>& notifications() override {
        return m_fake->notifications();
    }
    platform::BroadcastStream<tolvane::codex::CodexServerRequest>& requests() override {
        return m_fake->requests();
    }
    QCoro::Task<> start() override { return m_fake->start(); }
    QCoro::Task<json::object> call(std::string method,
                                   std::optional<json::object> params) override {
        return m_fake->call(std::move(method), std::move(params));
    }
    QCoro::Task<> respond(json::value id, json::object result) override {
        return m_fake->respond(std::move(id), std::move(result));
    }
    QCoro::Task<> close() override {
        // Noted before the fake is closed, so the list holds the order in which closes began. All
        // clients of a fixture write to the same list.
        m_closeOrder->push_back(m_folder);
        return m_fake->close();
    }

private:
    std::shared_ptr<FakeCodexRpc> m_fake;
    QString m_folder;
    std::shared_ptr<std::vector<QString>> m_closeOrder;
};

struct MadeClient {
    QString folder;
    std::shared_ptr<FakeCodexRpc> fake;
};

// A started session service over fakes in a private data folder; per-project clients are fakes
// that answer `model/list` with `projectModels` unless a test scripts them.
class ModelCatalogFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_data.isValid());
        ASSERT_TRUE(m_projects.isValid());
        m_service = std::make_unique<SessionService>(
            m_data.path(), std::vector<QString>{}, m_verifier, m_activity, m_codex,
            [this](QString folder) {
                // projectModels and m_onClientMade are read when a client is made, not when the
                // service is built. A test can set them until then; afterwards it has to script
                // the fake itself.
                auto fake = std::make_shared<FakeCodexRpc>();
                fake->answer("model/list", FakeAnswer::result(projectModels));
                // Runs after the default answer is set and before the service gets the client, so
                // a hook can replace that answer or hold the very first call.
                if (m_onClientMade)
                    m_onClientMade(*fake);
                // Adding an entry may move the others, so a reference into m_made must not be kept
                // across a request that can make a client.
                m_made.push_back({folder, fake});
                return std::make_unique<ProjectClient>(fake, folder, m_closeOrder);
            });
        await(m_service->start());
    }

    void TearDown() override {
        // m_service is null if an assertion in SetUp stopped it early, since TearDown still runs
        // then.
        if (m_service && !m_closedByTest)
            await(m_service->close());
    }

    void closeService() {
        // Set before the wait, so that TearDown does not close a second time even if this close
        // throws.
        m_closedByTest = true;
        await(m_service->close());
    }

    Map handle(std::string type, Map message = {}) {
        return await(m_service->handle(std::move(type), std::move(message), "phone-1"));
    }
    // Returns without waiting for the answer, which lets a test have several requests under way at
    // once.
    platform::Future<Map> start(std::string type, Map message = {}) {
        return platform::share(m_service->handle(std::move(type), std::move(message), "phone-1"));
    }

    // The code the request fails with, "no code" for a failure without one, "no failure".
    std::string failure(std::string type, Map message = {}) {
        // The arguments are moved into the request, so the lambda is good for one call.
        return testing_support::failureCode([&] { handle(std::move(type), std::move(message)); });
    }

    // A new folder below the projects folder.
    QString folder(const QString& name) {
        const QString path = m_projects.filePath(name);
        EXPECT_TRUE(QDir().mkpath(path));
        // The path is resolved because the service hands resolved folders to the factory, and a
        // temporary folder may itself lie behind a link. The folder has to exist first, as
        // canonicalPath gives an empty path otherwise.
        return QDir(path).canonicalPath();
    }

    static Map listRequest(const QString& cwd, bool refresh = false) {
        Map request{{"provider", "codex"}, {"cwd", cwd.toStdString()}};
        if (refresh)
            request["refresh"] = true;
        return request;
    }

    // The id "p" tells a list read through a project client from one that a test scripts on
    // m_codex.
    json::object projectModels = parsed(R"({"data":[{"id":"p","displayName":"P"}]})");

    QTemporaryDir m_data;
    QTemporaryDir m_projects;
    std::shared_ptr<FakeCodexRpc> m_codex = std::make_shared<FakeCodexRpc>();
    std::shared_ptr<testing_support::FakeActivitySource> m_activity =
        std::make_shared<testing_support::FakeActivitySource>();
    std::shared_ptr<testing_support::FakeLegacyOwnerVerifier> m_verifier =
        std::make_shared<testing_support::FakeLegacyOwnerVerifier>();
    std::function<void(FakeCodexRpc&)> m_onClientMade;
    std::vector<MadeClient> m_made;
    std::shared_ptr<std::vector<QString>> m_closeOrder = std::make_shared<std::vector<QString>>();
    // Declared after the folders, fakes and lists, so it is destroyed before them while the
    // factory's captured pointer and the clients' targets still exist.
    std::unique_ptr<SessionService> m_service;
    bool m_closedByTest = false;
};

} // namespace model_catalog_testing
