#pragma once

#include "testing/fake_codex/fake_codex_scenario.h"
#include "testing/test_main/await.h"
#include "tolvane/codex/codex_rpc_exception.h"
#include "tolvane/codex/process_codex_rpc.h"
#include "tolvane/codex/shared_codex_rpc.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace codex_rpc_testing {

namespace json = platform::json;
namespace fake = testing_support::fake_codex;
using namespace std::chrono_literals;
using tolvane::codex::CodexRpcException;
using tolvane::codex::ProcessCodexRpc;
using tolvane::codex::ProcessCodexRpcOptions;
using tolvane::codex::SharedCodexRpc;

// Everything a client emits on its notification stream, in order.
class NotificationLog {
public:
    explicit NotificationLog(ProcessCodexRpc& client)
        : m_subscription(client.notifications().listen(
              [this](const json::object& item) { m_items.push_back(item); })) {}
    ~NotificationLog() { m_subscription.cancel(); }
    NotificationLog(const NotificationLog&) = delete;
    NotificationLog& operator=(const NotificationLog&) = delete;

    std::vector<std::string> methods() const {
        std::vector<std::string> methods;
        for (const auto& item : m_items)
            methods.emplace_back(item.at("method").as_string());
        return methods;
    }
    // The connection notifications only, with their params, as "method" or "method {params}".
    std::vector<std::string> runtime() const {
        std::vector<std::string> entries;
        for (const auto& item : m_items) {
            std::string method(item.at("method").as_string());
            if (!method.starts_with("runtime/"))
                continue;
            const auto& params = item.at("params").as_object();
            entries.push_back(params.empty() ? method : method + " " + platform::dumpJson(params));
        }
        return entries;
    }
    const std::vector<json::object>& items() const { return m_items; }

private:
    platform::Subscription m_subscription;
    std::vector<json::object> m_items;
};

// A private folder in which the fake Codex is the configured executable and nothing else can be
// found, and the clients over it, closed at the end of each test.
class FakeCodexFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_folder.isValid());
        QDir(m_folder.path()).mkpath(QStringLiteral("bin"));
        QDir(m_folder.path()).mkpath(QStringLiteral("empty"));
        m_codexPath = fake::installAs(path("bin"));
    }

    void TearDown() override {
        for (auto& client : m_clients)
            testing_support::await(client->close(), 20s);
    }

    QString path(const char* name) const { return m_folder.filePath(QString::fromUtf8(name)); }
    QString recordPath() const { return path("received.jsonl"); }
    QString startsPath() const { return path("starts.jsonl"); }

    // The shared client's own options, reconnecting without the production pauses. A frame of
    // 32 MiB can take longer than the 3 s bound on a loaded machine, and so can starting the
    // proxy, so only the tests of a bound set a short one.
    static ProcessCodexRpcOptions sharedOptions() {
        ProcessCodexRpcOptions options = SharedCodexRpc::defaultOptions();
        options.timeout = 60s;
        options.walkBudget = 60s;
        options.probeLimit = 60s;
        options.bundledProbeLimit = 60s;
        options.handshakeLimit = 60s;
        options.bundledHandshakeLimit = 60s;
        options.reconnectDelays = {0ms, 20ms, 20ms};
        return options;
    }

    // `options` reaching the fake, which plays `scenario` written into this folder.
    ProcessCodexRpcOptions withScenario(const fake::Scenario& scenario,
                                        ProcessCodexRpcOptions options) const {
        options.environment =
            fake::clientEnvironment(m_codexPath, scenario.write(m_folder.path()), path("empty"));
        return options;
    }

    // Keeps `client` until the test's end.
    template <typename Client> Client& keep(std::unique_ptr<Client> client) {
        Client& kept = *client;
        m_clients.push_back(std::move(client));
        return kept;
    }

    // The messages the fake received, in order.
    std::vector<json::value> received() const { return fake::readRecord(recordPath()); }
    int starts() const { return fake::startCount(startsPath()); }

    QTemporaryDir m_folder;
    QString m_codexPath;
    std::vector<std::unique_ptr<ProcessCodexRpc>> m_clients;
};

// A client over the fake Codex with its production walk and short time-outs.
class CodexRpcFixture : public FakeCodexFixture {
protected:
    static ProcessCodexRpcOptions fastOptions() {
        ProcessCodexRpcOptions options;
        options.timeout = 5s;
        options.reconnectDelays = {0ms, 20ms, 20ms};
        return options;
    }

    // The scenario gets the record and starts files of this fixture unless it names its own.
    ProcessCodexRpc& client(fake::Scenario scenario, ProcessCodexRpcOptions options = fastOptions(),
                            tolvane::codex::CodexEnvironment extra = {}) {
        if (!scenario.value().contains("record"))
            scenario.record(recordPath());
        if (!scenario.value().contains("startsFile"))
            scenario.startsFile(startsPath());
        QString scenarioPath = scenario.write(m_folder.path());
        tolvane::codex::CodexEnvironment environment =
            fake::clientEnvironment(m_codexPath, scenarioPath, path("empty"));
        for (auto& entry : extra)
            environment.push_back(entry);
        options.environment = environment;
        return keep(std::make_unique<ProcessCodexRpc>(m_folder.path(), options));
    }
};

// The params of every `method` call in `record`, in order.
inline std::vector<json::value> paramsOf(const std::vector<json::value>& record,
                                         std::string_view method) {
    std::vector<json::value> found;
    for (const auto& message : record) {
        if (message.is_object() && message.as_object().contains("method") &&
            message.at("method") == json::value(json::string(method)))
            found.push_back(message.at("params"));
    }
    return found;
}

// A page of an app-server's loaded thread ids.
inline json::object loadedPage(json::array ids, json::value nextCursor = nullptr) {
    return {{"data", std::move(ids)}, {"nextCursor", std::move(nextCursor)}};
}

// The answer to "thread/read" for a loaded thread.
inline json::object threadAnswer(const std::string& id, const std::string& name,
                                 const std::string& status) {
    return {{"thread",
             {{"id", id},
              {"name", name},
              {"cwd", "/work/" + id},
              {"createdAt", 1'700'000'000},
              {"updatedAt", 1'700'000'100},
              {"status", {{"type", status}}}}}};
}

// The code of the CodexRpcException that `task` fails with, or "no failure".
template <typename T> std::string failureCode(QCoro::Task<T> task) {
    try {
        testing_support::await(std::move(task), 30s);
    } catch (const CodexRpcException& failure) {
        return failure.code() + (failure.rejected() ? " (rejected)" : "");
    }
    return "no failure";
}

} // namespace codex_rpc_testing
