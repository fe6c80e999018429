// Requests per second and median latency of phones talking to the desktop through the relay
// stand-in, the desktop host and a session service (over an in-process fake Codex), for 1 and
// for 16 phones. Each figure is also given as a ratio to the unavoidable work done in one process:
// per request, the phone's and the desktop's NaCl box seal and open and their JSON encode and
// decode of the request and the answer. The relay stand-in and the phones run on the same loop
// as the desktop, so the link figures carry their work too; build with CMAKE_BUILD_TYPE=Release
// for figures worth comparing.
#include "platform/json.h"
#include "testing/codex_rpc_fake/codex_rpc_fake.h"
#include "testing/desktop/desktop_harness.h"
#include "testing/phone/phone_sim.h"
#include "testing/relay/relay_standin.h"
#include "testing/test_main/await.h"
#include "tolvane/host/peer_box.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace std::chrono_literals;
namespace json = platform::json;
using Clock = std::chrono::steady_clock;

namespace {

// A cheap request that still goes all the way into the session service and back.
constexpr const char* requestType = "agent.timeline.set_subscription.request";

json::object requestMembers() {
    return {{"agentIds", json::array{}}};
}

struct Figures {
    double requestsPerSecond = 0;
    double medianMicros = 0;
};

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

QCoro::Task<void> runPhone(testing_phone::PhoneSimulator* phone, int count,
                           std::vector<double>* latencies) {
    for (int i = 0; i < count; ++i) {
        const auto started = Clock::now();
        auto answer = phone->request(requestType, requestMembers());
        co_await std::move(answer);
        latencies->push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    }
}

Figures measureLink(testing_desktop::DesktopHarness& desktop, int phones, int perPhone) {
    std::vector<std::unique_ptr<testing_phone::PhoneSimulator>> simulators;
    for (int i = 0; i < phones; ++i) {
        testing_phone::PhoneOptions options;
        options.clientId = "bench-phone-" + std::to_string(i);
        options.timeout = 30s;
        simulators.push_back(std::make_unique<testing_phone::PhoneSimulator>(
            testing_phone::decodeOffer(desktop.pairingCode()), options));
        testing_support::await(simulators.back()->pair(), 30s);
    }
    // Warm-up: the first requests of a connection pay for allocations and the service's start.
    for (auto& phone : simulators) {
        std::vector<double> ignored;
        testing_support::await(runPhone(phone.get(), 20, &ignored), 60s);
    }
    std::vector<std::vector<double>> latencies(phones);
    std::vector<platform::Future<void>> running;
    const auto started = Clock::now();
    for (int i = 0; i < phones; ++i)
        running.push_back(
            platform::share<void>(runPhone(simulators[i].get(), perPhone, &latencies[i])));
    for (auto& future : running)
        testing_support::await(future, 600s);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double> all;
    for (const auto& list : latencies)
        all.insert(all.end(), list.begin(), list.end());
    for (auto& phone : simulators) {
        phone->close();
        testing_support::await(phone->closed(), 10s);
    }
    return {double(phones) * perPhone / seconds, median(std::move(all))};
}

// The same count of seal-open and encode-decode steps a request and its answer need, in one
// process, one after another.
Figures measureFloor(int requests) {
    const auto desktop = testing_desktop::DesktopIdentity::generate();
    const auto phone = testing_desktop::DesktopIdentity::generate();
    const auto desktopBox = tolvane::host::PeerBox::make(desktop.secretKey, phone.publicKey);
    const auto phoneBox = tolvane::host::PeerBox::make(phone.secretKey, desktop.publicKey);
    if (!desktopBox || !phoneBox)
        throw std::runtime_error("no box");

    json::object request = requestMembers();
    request["type"] = requestType;
    std::vector<double> latencies;
    const auto started = Clock::now();
    for (int i = 0; i < requests; ++i) {
        const auto one = Clock::now();
        request["requestId"] = "bench-" + std::to_string(i);
        json::object envelope{{"type", "session"}, {"message", request}};
        // Phone to desktop.
        const auto opened = desktopBox->open(phoneBox->seal(platform::dumpJson(envelope)));
        json::object received = platform::parseJsonObject(*opened);
        const auto& message = received.at("message").as_object();
        json::object answer{
            {"type", "session"},
            {"message",
             json::object{{"type", "rpc_response"},
                          {"payload", json::object{{"requestId", message.at("requestId")}}}}}};
        // Desktop to phone.
        const auto back = phoneBox->open(desktopBox->seal(platform::dumpJson(answer)));
        (void)platform::parseJsonObject(*back);
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - one).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return {requests / seconds, median(std::move(latencies))};
}

void print(const char* label, const Figures& link, const Figures& floor) {
    std::printf("%-10s %10.0f req/s (%.3f of floor %.0f req/s)   median %8.1f us (%.1f x floor "
                "%.1f us)\n",
                label, link.requestsPerSecond, link.requestsPerSecond / floor.requestsPerSecond,
                floor.requestsPerSecond, link.medianMicros, link.medianMicros / floor.medianMicros,
                floor.medianMicros);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Pairings and connections log at info level; the figures are what matters here.
    QLoggingCategory::setFilterRules(QStringLiteral("pelvaro.*.info=false"));
    QTemporaryDir data;
    testing_relay::RelayStandIn relay;
    relay.listen();

    testing_desktop::DesktopHarnessOptions options;
    options.dataFolder = data.path();
    options.endpoints = testing_desktop::relayEndpoints(relay.baseUrl(), data.path());
    options.codex = std::make_shared<testing_support::FakeCodexRpc>();
    options.projectClients = [](QString) -> std::unique_ptr<tolvane::codex::CodexRpc> {
        return std::make_unique<testing_support::FakeCodexRpc>();
    };
    auto desktop =
        testing_support::await(testing_desktop::DesktopHarness::create(std::move(options)), 30s);
    testing_support::await(desktop->start(), 30s);

    const int total = 4000;
    const Figures floor = measureFloor(total);
    std::printf("phone link: %s through relay stand-in, desktop host, session service\n",
                requestType);
    print("1 phone", measureLink(*desktop, 1, total), floor);
    print("16 phones", measureLink(*desktop, 16, total / 16), floor);

    testing_support::await(desktop->close(), 30s);
    return 0;
}
