#pragma once

// The set-up the end-to-end suites share: the desktop runtime as the program composes it, over
// the real Codex CLI in a private Codex home that talks to a loopback model server, on the relay
// stand-in, in fresh folders under the test homes; the phones a test makes, its requests and
// projects.
#include "testing/desktop/desktop_harness.h"
#include "testing/model_server/codex_home.h"
#include "testing/model_server/model_server.h"
#include "testing/phone/phone_sim.h"
#include "testing/real_codex/real_codex.h"
#include "testing/relay/relay_standin.h"
#include "testing/test_main/await.h"
#include "testing/test_tls/test_tls.h"
#include "tolvane/codex/process_codex_rpc.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

// Failure messages show JSON as JSON.
namespace boost::json {
inline void PrintTo(const object& value, std::ostream* out) {
    *out << platform::dumpJson(value);
}
} // namespace boost::json

namespace testing_e2e {

// A 1x1 PNG.
inline const QByteArray& pixelPng() {
    static const QByteArray png =
        QByteArray::fromBase64("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwA"
                               "ChwGA60e6kgAAAABJRU5ErkJggg==");
    return png;
}

using testing_tls::suiteTls;

class E2EDesktopFixture : public ::testing::Test {
protected:
    void SetUp() override {
        using namespace std::chrono_literals;
        m_models.listen();
        m_home = std::make_unique<testing_support::CodexHome>(QStringLiteral(PELVARO_TEST_HOMES),
                                                              m_models.baseUrl());
        ASSERT_TRUE(m_home->isValid());
        m_data = homesFolder("e2e-data-XXXXXX");
        m_projects = homesFolder("e2e-projects-XXXXXX");
        ASSERT_TRUE(m_data->isValid() && m_projects->isValid());
        m_relay.listen();

        const auto options =
            testing_support::realCodexOptions(QStringLiteral(PELVARO_SOURCE_DIR), *m_home);
        testing_desktop::DesktopHarnessOptions desktop;
        desktop.dataFolder = m_data->path();
        brismal::DesktopRuntimeOptions& runtime = desktop.runtime;
        runtime.endpoints = testing_desktop::relayEndpoints(m_relay.baseUrl(), m_data->path());
        runtime.hostName = "e2e-desktop";
        runtime.host.retryDelay = 200ms;
        // Generous: no test here waits for the relay's bounds.
        runtime.host.connectTimeout = 60s;
        runtime.host.syncTimeout = 60s;
        runtime.codex = options;
        runtime.codexWorkingFolder = m_home->workspace();
        // The running app-server's socket in this Codex home is absent unless a test starts one.
        runtime.codexHome = m_home->path();
        runtime.sharedCodex =
            testing_support::realSharedCodexOptions(QStringLiteral(PELVARO_SOURCE_DIR), *m_home);
        configureDesktop(desktop);
        m_desktop = testing_support::await(
            testing_desktop::DesktopHarness::create(std::move(desktop)), 60s);
        testing_support::await(m_desktop->start(), 60s);
    }

    void TearDown() override {
        using namespace std::chrono_literals;
        m_phones.clear();
        if (m_desktop)
            testing_support::await(m_desktop->close(), 60s);
    }

    // What a suite adds to the desktop's options before the desktop is made.
    virtual void configureDesktop(testing_desktop::DesktopHarnessOptions&) {}

    // A phone with that client id, paired with the desktop.
    testing_phone::PhoneSimulator& pairedPhone(std::string clientId) {
        using namespace std::chrono_literals;
        testing_phone::PhoneOptions options;
        options.clientId = std::move(clientId);
        options.timeout = 30s;
        m_phones.push_back(std::make_unique<testing_phone::PhoneSimulator>(
            testing_phone::decodeOffer(testing_support::await(m_desktop->pairingCode(), 20s)),
            options));
        testing_support::await(m_phones.back()->pair(), 30s);
        return *m_phones.back();
    }

    // The answer without the request id the host adds to every answer.
    platform::json::object request(testing_phone::PhoneSimulator& phone, std::string type,
                                   platform::json::object members = {}) {
        using namespace std::chrono_literals;
        platform::json::object answer =
            testing_support::await(phone.request(std::move(type), std::move(members)), 120s);
        answer.erase("requestId");
        return answer;
    }

    // A new project folder of that name, spelled as the desktop resolves it.
    QString project(const QString& name) {
        const QString path = QDir(m_projects->path()).filePath(name);
        EXPECT_TRUE(QDir().mkpath(path));
        return QDir(path).canonicalPath();
    }

    // A new folder under the test homes, named after `pattern`; check isValid().
    static std::unique_ptr<QTemporaryDir> homesFolder(const char* pattern) {
        const QDir homes(QStringLiteral(PELVARO_TEST_HOMES));
        return std::make_unique<QTemporaryDir>(homes.filePath(QString::fromUtf8(pattern)));
    }

    testing_support::ModelServer m_models;
    std::unique_ptr<testing_support::CodexHome> m_home;
    std::unique_ptr<QTemporaryDir> m_data;
    std::unique_ptr<QTemporaryDir> m_projects;
    testing_relay::RelayStandIn m_relay;
    std::shared_ptr<testing_desktop::DesktopHarness> m_desktop;
    std::vector<std::unique_ptr<testing_phone::PhoneSimulator>> m_phones;
};

} // namespace testing_e2e
