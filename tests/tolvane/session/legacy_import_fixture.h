/*
 * Runs a real SessionService over temporary folders, with fakes standing in for Codex, the
 * activity source and the owner verifier. Starting the service imports the legacy folder, so a
 * test writes its agent files first and then calls startService; importAgain repeats the import
 * and returns that run's counts. The data folder and the fakes outlive the service, so
 * closeService followed by startService acts as a restart on the saved state.
 */
#pragma once

#include "tests/tolvane/session/session_service_fixture.h"
#include "tolvane/session/legacy_import.h"

#include <QDir>
#include <QFile>

namespace session_testing {

// A session service given one legacy folder, with helpers that write the daemon's agent files.
class LegacyImportFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_data.isValid() && m_legacyParent.isValid());
        m_codex->answer("project/list",
                        testing_support::FakeAnswer::result(Map{{"data", json::array{}}}));
    }

    void TearDown() override { closeService(); }

    // Errors from close are dropped so that the reset still runs. A test may call this itself:
    // TearDown then finds no service and does nothing.
    void closeService() {
        if (m_service)
            try {
                await(m_service->close());
            } catch (const std::exception&) {
            }
        m_service.reset();
    }

    // A service over the legacy folder, started.
    void startService(std::vector<QString> legacyFolders = {}) {
        if (legacyFolders.empty())
            legacyFolders.push_back(legacyFolder());
        // The service receives m_verifier here, so a test that wants another one must replace it
        // before this call.
        m_service = std::make_unique<SessionService>(
            m_data.path(), std::move(legacyFolders), m_verifier, m_activity, m_codex,
            [](QString) { return std::make_unique<testing_support::FakeCodexRpc>(); });
        await(m_service->start());
    }

    // Only names the folder; it does not exist until writeFile or a test makes it.
    QString legacyFolder() const {
        return QDir(m_legacyParent.path()).filePath(QStringLiteral("velmora"));
    }
    QString agentsFolder() const { return QDir(legacyFolder()).filePath(QStringLiteral("agents")); }

    // Writes `text` to a file below the agents folder, making the folders on the way.
    void writeFile(const QString& relative, const QByteArray& text) {
        const QString path = QDir(agentsFolder()).filePath(relative);
        // A failed ASSERT leaves only this helper, and the test goes on.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    // A legacy agent file that imports, with `overrides` set over it.
    static Map legacyAgent(const std::string& id, Map overrides = {}) {
        Map file{{"provider", "codex"},
                 {"id", id},
                 {"cwd", "/work/projects/" + id},
                 {"title", "legacy " + id},
                 {"persistence", Map{{"nativeHandle", "thread-" + id}}},
                 {"updatedAt", "2026-11-01T10:00:00.000Z"}};
        // An override replaces the whole top-level value: a persistence of only sessionId leaves
        // no nativeHandle behind.
        for (auto& [key, value] : overrides)
            file[key] = value;
        return file;
    }
    void writeAgent(const QString& relative, const Map& file) {
        writeFile(relative, QByteArray::fromStdString(platform::dumpJson(file)));
    }

    tolvane::session::LegacyImportResult importAgain() {
        return await(m_service->legacyImport().migrateLegacyHome(legacyFolder()));
    }

    Map runningCatalog() {
        return await(m_service->handle("fetch_recent_provider_sessions_request",
                                       Map{{"providers", json::array{"codex-local-running"}}},
                                       "phone-1"));
    }

    // The folders and fakes are declared before m_service, so they are destroyed after it.
    QTemporaryDir m_data;
    QTemporaryDir m_legacyParent;
    std::shared_ptr<testing_support::FakeCodexRpc> m_codex =
        std::make_shared<testing_support::FakeCodexRpc>();
    std::shared_ptr<testing_support::FakeActivitySource> m_activity =
        std::make_shared<testing_support::FakeActivitySource>();
    std::shared_ptr<tolvane::codex::LegacyOwnerVerifier> m_verifier =
        std::make_shared<testing_support::FakeLegacyOwnerVerifier>();
    std::unique_ptr<SessionService> m_service;
};

} // namespace session_testing
