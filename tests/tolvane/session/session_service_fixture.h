/*
 * Runs a SessionService over fake Codex, activity and verifier objects in a temporary folder.
 * SetUp only constructs the service, and addAgent awaits its start before it touches the store.
 * Requests go through handle, or through failure when the test wants the error code. The fixture
 * shares ownership of the fakes, so a test can script them beforehand and still inspect them after
 * the close.
 */
#pragma once

#include "testing/codex_rpc_fake/codex_rpc_fake.h"
#include "testing/session_fakes/agent_record.h"
#include "testing/session_fakes/session_fakes.h"
#include "testing/test_main/await.h"
#include "testing/test_main/failure_code.h"
#include "tests/tolvane/session/event_log.h"
#include "tolvane/session/session_service.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace session_testing {

namespace json = platform::json;
using Map = platform::json::object;
using namespace std::chrono_literals;
using testing_support::await;
using tolvane::session::SessionService;

inline Map parsed(std::string_view text) {
    return platform::parseJsonObject(text);
}

// A started session service over fakes in a private data folder.
class SessionServiceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_folder.isValid());
        m_service = makeService();
    }

    void TearDown() override {
        // Null when SetUp stopped at the invalid folder: TearDown runs even then.
        if (m_service)
            try {
                await(m_service->close());
            } catch (const std::exception&) {
            }
    }

    std::unique_ptr<SessionService>
    makeService(tolvane::session::SessionStoreOptions options = {}) {
        return std::make_unique<SessionService>(
            m_folder.path(), std::vector<QString>{}, m_verifier, m_activity, m_codex,
            [this](QString folder) {
                auto client = std::make_unique<testing_support::FakeCodexRpc>();
                // Keeps a bare pointer before ownership passes to the caller, so an entry is
                // usable only while that client lives.
                m_projectClients.push_back({folder, client.get()});
                return client;
            },
            std::move(options));
    }

    Map handle(std::string type, Map message = {}, std::string clientId = "phone-1") {
        return await(m_service->handle(std::move(type), std::move(message), std::move(clientId)));
    }

    // The code the request fails with, "no code" for a failure without one, "no failure".
    std::string failure(std::string type, Map message = {}, std::string clientId = "phone-1") {
        return testing_support::failureCode(
            [&] { handle(std::move(type), std::move(message), std::move(clientId)); });
    }

    // A stored agent as creation makes it, bound to `thread`.
    Map& addAgent(const std::string& id, const std::string& thread, Map overrides = {}) {
        await(m_service->start());
        Map record = testing_support::agentRecord(id, thread, m_folder.path().toStdString(),
                                                  "project:000000000000000000000000");
        // Overrides come last, so they replace default fields of the same name.
        for (auto& [key, value] : overrides)
            record[key] = value;
        // The reference points into the store, and nothing is saved here: a test that needs the
        // record on disk must call save() itself.
        return m_service->store().agents().insertOrAssign(id, std::move(record));
    }

    QTemporaryDir m_folder;
    std::shared_ptr<testing_support::FakeCodexRpc> m_codex =
        std::make_shared<testing_support::FakeCodexRpc>();
    std::shared_ptr<testing_support::FakeActivitySource> m_activity =
        std::make_shared<testing_support::FakeActivitySource>();
    std::shared_ptr<testing_support::FakeLegacyOwnerVerifier> m_verifier =
        std::make_shared<testing_support::FakeLegacyOwnerVerifier>();
    std::vector<std::pair<QString, testing_support::FakeCodexRpc*>> m_projectClients;
    // Declared last so that it is destroyed first, while the fakes, the folder and the
    // m_projectClients list its client factory appends to still exist.
    std::unique_ptr<SessionService> m_service;
};

} // namespace session_testing
