// workspace_reads_phones: the relay stand-in and the reading phone of the workspace reads
// benchmark, in a process of their own so that the benchmark's process holds only the desktop.
// Driven by workspace_reads_bench over standard input and output, one line per command:
//
//   <- "port P"                          the relay listens on 127.0.0.1:P
//   -> "pair SERVER KEY TOKEN"           the desktop's offer, each field in hex
//   <- "paired CLIENT"                   the phone's client id, in hex
//   -> "read CWD PATH..."                the workspace and the files to read, each in hex
//   <- "done SECONDS BYTES"              the reads' time and the bytes of the files served
//   <- "error TEXT"                      instead of any of the above when a command fails
//   -> "quit"
//
// It stops by itself when its standard input ends or no command comes in time.
#include "bench/bench_phones.h"
#include "bench/phone_link_support.h"
#include "platform/base64.h"
#include "testing/phone/phone_sim.h"

#include <chrono>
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

} // namespace

int main(int argc, char** argv) {
    return phone_link::runPhoneChild(argc, argv, "workspace_reads_phones", "read", readFiles,
                                     commandTimeout, phoneTimeout);
}
