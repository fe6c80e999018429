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
//   -> "speech CWD PROJECT WALKS"        the workspace and its project id, in hex, and a count
//   <- "listed MEDIAN_US LISTS WALK_MEDIAN_US TERMS"
//                                        the median answer time of a second phone's project
//                                        lists while the first asked for the speech vocabulary
//                                        WALKS times, the lists answered, the vocabulary's
//                                        median answer time and its terms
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

double microsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The speech vocabulary of a workspace, `walks` times one after another; its answer times go to
// `times`, and `walking` is cleared when the last is answered.
QCoro::Task<void> askVocabulary(testing_phone::PhoneSimulator* phone, std::string cwd,
                                std::string project, int walks, std::vector<double>* times,
                                std::size_t* terms, bool* walking) {
    platform::json::object query{{"cwd", cwd}, {"projectId", project}};
    const std::string queryText = platform::dumpJson(query);
    try {
        for (int i = 0; i < walks; ++i) {
            platform::json::object members{
                {"providers", platform::json::array{"pelvaro-speech-vocabulary"}},
                {"query", queryText}};
            const auto started = Clock::now();
            auto asking =
                phone->request("fetch_recent_provider_sessions_request", std::move(members));
            const platform::json::object answer = co_await std::move(asking);
            times->push_back(microsSince(started));
            const auto* found = platform::jsonArray(answer, "terms");
            if (!found || found->empty())
                throw std::runtime_error("no vocabulary: " + platform::dumpJson(answer));
            *terms = found->size();
        }
    } catch (...) {
        *walking = false;
        throw;
    }
    *walking = false;
}

// The cached project list, one request after another while `walking` holds.
QCoro::Task<void> listProjects(testing_phone::PhoneSimulator* phone, const bool* walking,
                               std::vector<double>* times) {
    while (*walking) {
        platform::json::object members{{"preferCached", true}};
        const auto started = Clock::now();
        auto listing = phone->request("project.list.request", std::move(members));
        const platform::json::object answer = co_await std::move(listing);
        if (!platform::jsonArray(answer, "projects"))
            throw std::runtime_error("a project list without projects");
        if (*walking)
            times->push_back(microsSince(started));
    }
}

// "speech CWD PROJECT WALKS": the paired phone walks the workspace while a second phone, paired
// with the same offer, lists the projects; only lists answered while walks ran count.
QCoro::Task<void> listWhileWalking(testing_phone::PhoneSimulator* phone, std::string line) {
    std::istringstream words(line);
    std::string verb, cwd, project;
    int walks = 0;
    words >> verb >> cwd >> project >> walks;
    if (verb != "speech" || cwd.empty() || project.empty() || walks < 1)
        throw std::runtime_error("bad speech command");
    testing_phone::PhoneOptions options;
    options.timeout = phoneTimeout;
    auto lister = std::make_unique<testing_phone::PhoneSimulator>(phone->offer(), options);
    auto pairing = lister->pair();
    co_await std::move(pairing);

    bool walking = true;
    std::vector<double> walkTimes;
    std::vector<double> listTimes;
    std::size_t terms = 0;
    platform::Future<void> asked = platform::share<void>(
        askVocabulary(phone, phone_link::fromHex(cwd), phone_link::fromHex(project), walks,
                      &walkTimes, &terms, &walking));
    platform::Future<void> listed =
        platform::share<void>(listProjects(lister.get(), &walking, &listTimes));
    co_await asked;
    co_await listed;
    lister->close();
    auto stuck = [] { return std::runtime_error("the second phone did not close"); };
    auto closing = platform::withTimeout(lister->closed(), phoneTimeout, stuck);
    co_await std::move(closing);
    if (listTimes.empty())
        throw std::runtime_error("no project list was answered during the walks");
    std::ostringstream out;
    out << "listed " << phone_link::quantile(listTimes, 0.5) << ' ' << listTimes.size() << ' '
        << phone_link::quantile(walkTimes, 0.5) << ' ' << terms;
    say(out.str());
}

// "probe" ... "stop": the paired phone lists the projects until told to stop.
QCoro::Task<void> probe(testing_phone::PhoneSimulator* phone, phone_link::LineQueue* commands) {
    if (!phone)
        throw std::runtime_error("no paired phone to probe with");
    bool asking = true;
    std::vector<double> latencies;
    platform::Future<void> listed = platform::share<void>(listProjects(phone, &asking, &latencies));
    auto reading = commands->next(commandTimeout);
    const std::string line = co_await std::move(reading);
    asking = false;
    co_await listed;
    if (line != "stop")
        throw std::runtime_error("expected stop");
    say("probed " + std::to_string(latencies.size()) + ' ' +
        std::to_string(phone_link::quantile(latencies, 0.5)) + ' ' +
        std::to_string(phone_link::quantile(latencies, 0.99)));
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
    } else if (line.starts_with("speech ")) {
        if (!phones->paired)
            throw std::runtime_error("no paired phone to walk with");
        auto walking = listWhileWalking(phones->paired.get(), line);
        co_await std::move(walking);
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
