// workspace_reads_phones: the relay stand-in and the reading phone of the workspace reads
// benchmark, in a process of their own so that the benchmark's process holds only the desktop.
// Driven by workspace_reads_bench over standard input and output, one line per command:
//
//   <- "port P"                          the relay listens on 127.0.0.1:P
//   -> "pair SERVER KEY TOKEN"           the desktop's offer, each field in hex
//   <- "paired CLIENT"                   the phone's client id, in hex
//   -> "read CWD PATH..."                the workspace and the files to read, each in hex
//   <- "done SECONDS BYTES"              the reads' time and the bytes of the files served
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
#include "platform/base64.h"
#include "testing/phone/phone_sim.h"

#include "platform/async/shared_task.h"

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

// Reads the files one after another, as a phone opening them does, and decodes each.
QCoro::Task<void> readFiles(testing_phone::PhoneSimulator* phone, std::string line) {
    std::istringstream words(line);
    std::string verb, cwd, path;
    words >> verb >> cwd;
    std::vector<std::string> paths;
    while (words >> path)
        paths.push_back(phone_link::fromHex(path));
    if (verb != "read" || cwd.empty() || paths.empty())
        throw std::runtime_error("bad read command");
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
    say("done " + std::to_string(seconds) + ' ' + std::to_string(bytes));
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

} // namespace

int main(int argc, char** argv) {
    return phone_link::runPhoneChild(argc, argv, "workspace_reads_phones",
                                     {{"read", readFiles}, {"speech", listWhileWalking}},
                                     commandTimeout, phoneTimeout);
}
