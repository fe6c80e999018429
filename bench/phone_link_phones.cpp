// phone_link_phones: the relay stand-in and the phones of the phone link benchmark, in a process
// of their own so that the benchmark's process holds only what stands where the desktop stands.
// Driven by phone_link_bench over standard input and output, one line per command:
//
//   <- "port P"                          the relay listens on 127.0.0.1:P
//   -> "run echo|desktop PHONES WARMUP REQUESTS TARGET MEMBERS"
//        TARGET: the echo peer's server id, or the desktop's pairing code; MEMBERS: the rest of
//        the line, a JSON object, the members of every project.list.request
//   <- "ready"                           phones joined and warmed up
//   -> "go"
//   <- "done REQUESTS MEDIAN_US P99_US SECONDS CPU_US"   the measured requests, then the phones
//   <- "closed"                                           leave
//   <- "error TEXT"                      instead of any of the above when a run fails
//   -> "quit"
//
// It stops by itself when its standard input ends or no command comes in time.
#include "bench/phone_link_support.h"
#include "platform/async/shared_task.h"
#include "testing/phone/phone_sim.h"
#include "testing/relay/relay_standin.h"

#include <QCoreApplication>

#include <sodium.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using phone_link::say;

constexpr auto commandTimeout = 600s;
constexpr auto phoneTimeout = 30s;

struct RunCommand {
    std::string mode;
    int phones = 0;
    int warmup = 0;
    int requests = 0;
    std::string target;
    platform::json::object members;
};

RunCommand readRun(const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    RunCommand run;
    words >> verb >> run.mode >> run.phones >> run.warmup >> run.requests >> run.target;
    std::string members;
    std::getline(words, members);
    try {
        run.members = platform::parseJsonObject(members);
    } catch (const std::exception&) {
        throw std::runtime_error("bad request members");
    }
    if (verb != "run" || (run.mode != "echo" && run.mode != "desktop") || run.phones < 1 ||
        run.phones > 64 || run.warmup < 0 || run.requests < run.phones || run.target.empty())
        throw std::runtime_error("bad run command");
    return run;
}

QCoro::Task<void> runPhone(testing_phone::PhoneSimulator* phone, int count,
                           platform::json::object members, std::vector<double>* latencies) {
    for (int i = 0; i < count; ++i) {
        const auto started = Clock::now();
        auto answer = phone->request("project.list.request", members);
        const platform::json::object reply = co_await std::move(answer);
        // The desktop's answer and the echo of a request both carry the project records.
        const auto* projects = platform::jsonArray(reply, "projects");
        if (!projects || projects->empty())
            throw std::runtime_error("an answer without the project records");
        if (latencies)
            latencies->push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    }
}

// A desktop public key for phones that talk to the echo peer, which opens no box: any valid
// key gives the phones a box of their own to seal and open with.
std::string unusedDesktopKey() {
    std::string publicKey(crypto_box_PUBLICKEYBYTES, '\0');
    unsigned char secretKey[crypto_box_SECRETKEYBYTES];
    if (crypto_box_keypair(reinterpret_cast<unsigned char*>(publicKey.data()), secretKey) != 0)
        throw std::runtime_error("no key pair");
    sodium_memzero(secretKey, sizeof secretKey);
    return publicKey;
}

QCoro::Task<std::vector<std::unique_ptr<testing_phone::PhoneSimulator>>>
joinPhones(RunCommand run, std::string relayEndpoint, int runNumber) {
    std::vector<std::unique_ptr<testing_phone::PhoneSimulator>> phones;
    for (int i = 0; i < run.phones; ++i) {
        testing_phone::PhoneOptions options;
        options.clientId = "bench-phone-" + std::to_string(runNumber) + "-" + std::to_string(i);
        options.timeout = phoneTimeout;
        if (run.mode == "echo") {
            options.echoedAnswers = true;
            testing_phone::PhoneOffer offer{run.target, unusedDesktopKey(), std::nullopt,
                                            relayEndpoint, false};
            auto phone = std::make_unique<testing_phone::PhoneSimulator>(offer, options);
            co_await phone->connect();
            co_await phone->handshake();
            phones.push_back(std::move(phone));
        } else {
            auto phone = std::make_unique<testing_phone::PhoneSimulator>(
                testing_phone::decodeOffer(run.target), options);
            co_await phone->pair();
            phones.push_back(std::move(phone));
        }
    }
    co_return phones;
}

// All phones at once, each one request after another.
QCoro::Task<void> drive(std::vector<testing_phone::PhoneSimulator*> phones, int perPhone,
                        platform::json::object members,
                        std::vector<std::vector<double>>* latencies) {
    std::vector<platform::Future<void>> running;
    for (std::size_t i = 0; i < phones.size(); ++i)
        running.push_back(platform::share<void>(
            runPhone(phones[i], perPhone, members, latencies ? &(*latencies)[i] : nullptr)));
    for (auto& phone : running)
        co_await phone;
}

QCoro::Task<void> runOnce(RunCommand run, testing_relay::RelayStandIn* relay,
                          phone_link::LineQueue* commands, int runNumber) {
    auto joining = joinPhones(run, relay->endpoint(), runNumber);
    auto phones = co_await std::move(joining);
    std::vector<testing_phone::PhoneSimulator*> driven;
    for (auto& phone : phones)
        driven.push_back(phone.get());
    auto warming = drive(driven, run.warmup, run.members, nullptr);
    co_await std::move(warming);
    say("ready");
    auto reading = commands->next(commandTimeout);
    if (co_await std::move(reading) != "go")
        throw std::runtime_error("expected go");

    const int perPhone = run.requests / run.phones;
    std::vector<std::vector<double>> latencies(phones.size());
    const phone_link::CpuTime cpuStart = phone_link::processCpuTime();
    const auto started = Clock::now();
    auto measured = drive(driven, perPhone, run.members, &latencies);
    co_await std::move(measured);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const double cpu = (phone_link::processCpuTime() - cpuStart).total();

    std::vector<double> all;
    for (const auto& list : latencies)
        all.insert(all.end(), list.begin(), list.end());
    std::ostringstream done;
    done << "done " << all.size() << ' ' << phone_link::quantile(all, 0.5) << ' '
         << phone_link::quantile(all, 0.99) << ' ' << seconds << ' ' << cpu;
    say(done.str());

    auto stuck = [] { return std::runtime_error("a phone did not close"); };
    for (auto& phone : phones) {
        phone->close();
        auto closing = platform::withTimeout(phone->closed(), phoneTimeout, stuck);
        co_await std::move(closing);
    }
    relay->clearLog();
    say("closed");
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (sodium_init() < 0)
        return 1;
    testing_relay::RelayStandIn relay;
    int runNumber = 0;
    auto run = [&runNumber](testing_relay::RelayStandIn* relay, phone_link::LineQueue* commands,
                            const std::string& line) {
        return runOnce(readRun(line), relay, commands, ++runNumber);
    };
    return phone_link::runChild(app, "phone_link_phones", relay, run, commandTimeout);
}
