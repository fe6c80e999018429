// upload_phones: the relay stand-in and the uploading phone of the upload benchmark, in a process
// of their own so that the benchmark's process holds only what stands where the desktop stands.
// Driven by upload_bench over standard input and output, one line per command:
//
//   <- "port P"                          the relay listens on 127.0.0.1:P
//   -> "pair SERVER KEY TOKEN"           the desktop's offer, each field in hex
//   <- "paired CLIENT"                   the phone's client id, in hex
//   -> "upload SOURCE SIZE FRAME"        SOURCE: the file's path, in hex
//   <- "last"                            the last data frame is read
//   <- "done SECONDS FINISH_SECONDS CPU_US FILE"   FILE: the response's file, JSON
//   <- "error TEXT"                      instead of any of the above when a command fails
//   -> "quit"
//
// It stops by itself when its standard input ends or no command comes in time.
#include "bench/bench_phones.h"
#include "bench/phone_link_support.h"
#include "testing/phone/phone_sim.h"

#include <QFile>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using phone_link::say;

constexpr auto commandTimeout = 600s;
constexpr auto phoneTimeout = 60s;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

QCoro::Task<void> upload(testing_phone::PhoneSimulator* phone, std::string line) {
    std::istringstream words(line);
    std::string verb, source;
    qint64 size = 0, frameBytes = 0;
    words >> verb >> source >> size >> frameBytes;
    if (!words || verb != "upload" || size <= 0 || frameBytes <= 0)
        throw std::runtime_error("bad upload command");
    auto in = std::make_shared<QFile>(QString::fromStdString(phone_link::fromHex(source)));
    if (!in->open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the source file");

    auto lastFrame = std::make_shared<Clock::time_point>();
    auto file = testing_phone::uploadOf("large.png", "image/png", {});
    file.size = size;
    file.frameBytes = frameBytes;
    file.read = [in, lastFrame, size](std::int64_t offset, std::int64_t count) {
        // The last frame is read: what follows is its write, the finish and its re-read.
        if (offset + count >= size) {
            *lastFrame = Clock::now();
            say("last");
        }
        in->seek(offset);
        return in->read(count);
    };
    const phone_link::CpuTime cpuStart = phone_link::processCpuTime();
    const auto start = Clock::now();
    auto uploading = phone->upload(std::move(file));
    const platform::json::object answer = co_await std::move(uploading);
    const double seconds = secondsSince(start);
    const double cpu = (phone_link::processCpuTime() - cpuStart).total();
    std::ostringstream done;
    done << "done " << seconds << ' ' << secondsSince(*lastFrame) << ' ' << cpu << ' '
         << platform::dumpJson(answer);
    say(done.str());
}

} // namespace

int main(int argc, char** argv) {
    return phone_link::runPhoneChild(argc, argv, "upload_phones", "upload", upload, commandTimeout,
                                     phoneTimeout);
}
