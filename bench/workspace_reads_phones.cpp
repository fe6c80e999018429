// workspace_reads_phones: the relay stand-in and the phones of the workspace reads benchmark, in
// a process of their own so that the benchmark's process holds only the desktop. Driven by
// workspace_reads_bench over standard input and output, one line per command:
//
//   <- "port P"                          the relay listens on 127.0.0.1:P
//   -> "relay ENDPOINT"                  later phones join the relay at ENDPOINT (another child's)
//   <- "relayed"
//   -> "pair SERVER KEY TOKEN"           the desktop's offer, each field in hex
//   <- "paired CLIENT"                   the phone's client id, in hex
//   -> "floor SERVER KEY"                a phone for the floor's reader, which stands where the
//   <- "floored"                         desktop stands (server id and public key in hex)
//   -> "read desktop|floor CWD PATH..."  the workspace and the files to read, each in hex
//   <- "done SECONDS BYTES CPU_US"       the reads' time, the bytes of the files served and this
//                                        process's CPU time during them
//   -> "probe"                           the paired phone asks for the project list, one request
//   -> "stop"                            after another, until "stop"
//   <- "probed COUNT MEDIAN_US P99_US"   the round trips of those requests
//   <- "error TEXT"                      instead of any of the above when a command fails
//   -> "quit"
//
// It stops by itself when its standard input ends or no command comes in time.
#include "bench/bench_phones.h"
#include "bench/phone_link_support.h"
#include "platform/async/shared_task.h"
#include "platform/base64.h"
#include "testing/phone/phone_sim.h"
#include "testing/relay/relay_standin.h"

#include <QCoreApplication>

#include <sodium.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using phone_link::say;

constexpr auto commandTimeout = 600s;
constexpr auto phoneTimeout = 60s;

struct Phones {
    std::string endpoint;
    std::unique_ptr<testing_phone::PhoneSimulator> paired;
    std::unique_ptr<testing_phone::PhoneSimulator> floor;
};

// Reads the files one after another, as a phone opening them does, and decodes each.
QCoro::Task<void> readFiles(testing_phone::PhoneSimulator* phone, std::string line) {
    std::istringstream words(line);
    std::string verb, target, cwd, path;
    words >> verb >> target >> cwd;
    std::vector<std::string> paths;
    while (words >> path)
        paths.push_back(phone_link::fromHex(path));
    if (!phone || cwd.empty() || paths.empty())
        throw std::runtime_error("bad read command");
    const phone_link::CpuTime cpuStart = phone_link::processCpuTime();
    const auto start = Clock::now();
    std::size_t bytes = 0;
    for (const std::string& file : paths) {
        platform::json::object message{
            {"mode", "file"}, {"cwd", phone_link::fromHex(cwd)}, {"path", file}};
        auto reading = phone->request("file_explorer_request", std::move(message));
        const platform::json::object answer = co_await std::move(reading);
        const auto* served = platform::jsonObject(answer, "file");
        const auto* content = served ? platform::jsonString(*served, "content") : nullptr;
        if (!content)
            throw std::runtime_error("a read failed: " + platform::dumpJson(answer));
        bytes += platform::base64Decode(*content).size();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = (phone_link::processCpuTime() - cpuStart).total();
    say("done " + std::to_string(seconds) + ' ' + std::to_string(bytes) + ' ' +
        std::to_string(cpu));
}

// The project list, one request after another, until `stopped`.
QCoro::Task<void> askProjects(testing_phone::PhoneSimulator* phone, const bool* stopped,
                              std::vector<double>* latencies) {
    while (!*stopped) {
        const auto started = Clock::now();
        platform::json::object members;
        members["preferCached"] = true;
        auto asking = phone->request("project.list.request", std::move(members));
        const platform::json::object answer = co_await std::move(asking);
        if (!platform::jsonArray(answer, "projects"))
            throw std::runtime_error("a project list without projects");
        latencies->push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    }
}

QCoro::Task<void> probe(testing_phone::PhoneSimulator* phone, phone_link::LineQueue* commands) {
    if (!phone)
        throw std::runtime_error("no paired phone to probe with");
    bool stopped = false;
    std::vector<double> latencies;
    platform::Future<void> asking = platform::share<void>(askProjects(phone, &stopped, &latencies));
    auto reading = commands->next(commandTimeout);
    const std::string line = co_await std::move(reading);
    stopped = true;
    co_await asking;
    if (line != "stop")
        throw std::runtime_error("expected stop");
    say("probed " + std::to_string(latencies.size()) + ' ' +
        std::to_string(phone_link::quantile(latencies, 0.5)) + ' ' +
        std::to_string(phone_link::quantile(latencies, 0.99)));
}

QCoro::Task<void> floorPhone(Phones* phones, std::string line) {
    std::istringstream words(line);
    std::string verb, server, key;
    words >> verb >> server >> key;
    testing_phone::PhoneOffer offer{phone_link::fromHex(server), phone_link::fromHex(key),
                                    std::nullopt, phones->endpoint, false};
    testing_phone::PhoneOptions options;
    options.timeout = phoneTimeout;
    auto phone = std::make_unique<testing_phone::PhoneSimulator>(offer, options);
    auto connecting = phone->connect();
    co_await std::move(connecting);
    auto shaking = phone->handshake();
    co_await std::move(shaking);
    phones->floor = std::move(phone);
    say("floored");
}

QCoro::Task<void> serve(Phones* phones, testing_relay::RelayStandIn* relay,
                        phone_link::LineQueue* commands, std::string line) {
    if (phones->endpoint.empty())
        phones->endpoint = relay->endpoint();
    if (line.starts_with("relay ")) {
        phones->endpoint = line.substr(6);
        say("relayed");
    } else if (line.starts_with("pair ")) {
        auto pairing = phone_link::pairFromCommand(line, phones->endpoint, phoneTimeout);
        phones->paired = co_await std::move(pairing);
        say("paired " + phone_link::toHex(phones->paired->clientId()));
    } else if (line.starts_with("floor ")) {
        auto joining = floorPhone(phones, line);
        co_await std::move(joining);
    } else if (line.starts_with("read desktop ")) {
        auto reading = readFiles(phones->paired.get(), line);
        co_await std::move(reading);
    } else if (line.starts_with("read floor ")) {
        auto reading = readFiles(phones->floor.get(), line);
        co_await std::move(reading);
    } else if (line == "probe") {
        auto probing = probe(phones->paired.get(), commands);
        co_await std::move(probing);
    } else {
        throw std::runtime_error("unexpected command");
    }
    // The stand-in's log would otherwise grow by every run's frames.
    relay->clearLog();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (sodium_init() < 0)
        return 1;
    testing_relay::RelayStandIn relay(
        {.logEntries = 16, .logBytes = 0, .replayFrames = 0, .replayBytes = 0});
    Phones phones;
    auto handle = [&phones](testing_relay::RelayStandIn* relay, phone_link::LineQueue* commands,
                            const std::string& line) {
        return serve(&phones, relay, commands, line);
    };
    return phone_link::runChild(app, "workspace_reads_phones", relay, handle, commandTimeout);
}
