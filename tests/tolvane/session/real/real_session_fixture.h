#pragma once

#include "testing/model_server/codex_home.h"
#include "testing/model_server/model_server.h"
#include "testing/real_codex/real_codex.h"
#include "testing/session_fakes/session_fakes.h"
#include "testing/test_main/await.h"
#include "tolvane/codex/process_codex_rpc.h"
#include "tolvane/session/session_service.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace real_session {

using namespace std::chrono_literals;

// A started session service over the Codex CLI installed by the set-up, in a private Codex home
// whose model provider is a loopback server. Data and project folders lie beside the home, not
// in the system temp folder that Codex treats specially. Per-project clients are real
// app-server processes too; the fixture keeps a pointer to each one made.
class RealSessionFixture : public ::testing::Test {
protected:
    using Map = platform::json::object;
    using ProcessCodexRpc = tolvane::codex::ProcessCodexRpc;

    void SetUp() override {
        m_server.listen();
        const QString homes = QStringLiteral(PELVARO_TEST_HOMES);
        m_home = std::make_unique<testing_support::CodexHome>(homes, m_server.baseUrl(), model());
        ASSERT_TRUE(m_home->isValid());
        prepareHome();
        m_options = testing_support::realCodexOptions(QStringLiteral(PELVARO_SOURCE_DIR), *m_home);
        m_projects = std::make_unique<QTemporaryDir>(
            QDir(homes).filePath(QStringLiteral("projects-XXXXXX")));
        m_data =
            std::make_unique<QTemporaryDir>(QDir(homes).filePath(QStringLiteral("data-XXXXXX")));
        ASSERT_TRUE(m_projects->isValid() && m_data->isValid());

        m_main = std::make_shared<ProcessCodexRpc>(m_home->workspace(), m_options);
        m_service = std::make_unique<tolvane::session::SessionService>(
            m_data->path(), std::vector<QString>{},
            std::make_shared<testing_support::FakeLegacyOwnerVerifier>(), m_activity, m_main,
            [this](QString folder) {
                auto client = std::make_unique<ProcessCodexRpc>(folder, m_options);
                m_made.push_back({folder, client.get()});
                return client;
            });
        testing_support::await(m_service->start(), 30s);
    }

    void TearDown() override {
        if (m_service && !m_closed)
            testing_support::await(m_service->close(), 60s);
    }

    // The model the Codex home names.
    virtual QString model() const { return QStringLiteral("mock-model"); }
    // Runs once the home exists, before Codex first reads it.
    virtual void prepareHome() {}

    Map handle(std::string type, Map message = {}) {
        return testing_support::await(
            m_service->handle(std::move(type), std::move(message), "phone-1"), 120s);
    }

    // A project folder, made and resolved.
    QString project(const QString& name) {
        const QString path = QDir(m_projects->path()).filePath(name);
        EXPECT_TRUE(QDir().mkpath(path));
        return QDir(path).canonicalPath();
    }

    void closeService() {
        m_closed = true;
        testing_support::await(m_service->close(), 60s);
    }

    testing_support::ModelServer m_server;
    std::unique_ptr<testing_support::CodexHome> m_home;
    tolvane::codex::ProcessCodexRpcOptions m_options;
    std::unique_ptr<QTemporaryDir> m_projects;
    std::unique_ptr<QTemporaryDir> m_data;
    std::shared_ptr<ProcessCodexRpc> m_main;
    // What other Codex clients run, as a test tells it.
    std::shared_ptr<testing_support::FakeActivitySource> m_activity =
        std::make_shared<testing_support::FakeActivitySource>();
    std::vector<std::pair<QString, ProcessCodexRpc*>> m_made;
    std::unique_ptr<tolvane::session::SessionService> m_service;
    bool m_closed = false;
};

} // namespace real_session
