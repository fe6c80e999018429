#pragma once

#include "brismal/runtime/desktop_runtime.h"
#include "marquell/service_endpoints.h"
#include "testing/relay/relay_standin.h"
#include "tests/brismal/secure_store_fixture.h"

#include <QDir>

#include <map>
#include <optional>

namespace brismal_tests {

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() {
        for (const auto& [name, value] : m_saved) {
            if (value)
                qputenv(name.c_str(), *value);
            else
                qunsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const QString& value) {
        remember(name);
        qputenv(name.c_str(), QFile::encodeName(value));
    }
    void unset(const std::string& name) {
        remember(name);
        qunsetenv(name.c_str());
    }

private:
    void remember(const std::string& name) {
        if (m_saved.contains(name))
            return;
        m_saved[name] = qEnvironmentVariableIsSet(name.c_str())
                            ? std::optional<QByteArray>(qgetenv(name.c_str()))
                            : std::nullopt;
    }
    std::map<std::string, std::optional<QByteArray>> m_saved;
};

// A runtime's world of its own: an acceptance home, a production home that is never used, a
// secure store, a Codex home and activity pipe that nothing serves, and a relay stand-in.
class DesktopRuntimeFixture : public SecureStoreFixture {
protected:
    void SetUp() override {
        SecureStoreFixture::SetUp();
        m_env.set("XDG_DATA_HOME", m_dir.filePath(QStringLiteral("xdg")));
        m_env.set("CODEX_HOME", m_dir.filePath(QStringLiteral("codex-home")));
        m_env.set("PELVARO_ACCEPTANCE_HOME", acceptanceHome());
        m_relay.listen();
        // What reads the service's endpoints from the environment (the update check) stays on
        // the relay stand-in too.
        m_env.set("PELVARO_ACCEPTANCE_RELAY_PORT", QString::number(m_relay.port()));
    }

    QString acceptanceHome() const { return m_dir.filePath(QStringLiteral("acceptance")); }

    brismal::DesktopRuntimeOptions runtimeOptions() const {
        brismal::DesktopRuntimeOptions options;
        options.store = this->options();
        options.endpoints =
            marquell::ServiceEndpoints::fromAcceptancePort(m_relay.port(), acceptanceHome());
        options.host.retryDelay = std::chrono::milliseconds(50);
        options.host.connectTimeout = std::chrono::milliseconds(2000);
        options.host.syncTimeout = std::chrono::milliseconds(2000);
        options.hostName = "runtime-test";
        options.activityPipePath = m_dir.filePath(QStringLiteral("activity.sock")).toStdString();
        return options;
    }

    ScopedEnvironment m_env;
    testing_relay::RelayStandIn m_relay;
};

} // namespace brismal_tests
