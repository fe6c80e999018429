// upload_phones: the relay stand-in, the uploading phone and a second phone of the upload
// benchmark, in processes of their own so that the benchmark's process holds only what stands
// where the desktop stands, and the relay does not wait for the phones' thread nor they for its:
//
//   upload_phones --relay-only           the relay stand-in alone; says "port P", then answers
//                                        "cpu" with "cpu US", its CPU time so far, and "quit"
//   upload_phones --relay 127.0.0.1:P    the phones, joining that relay
//   upload_phones                        both in this process
//
// Driven by upload_bench over standard input and output, one line per command:
//
//   <- "port P"                          the relay listens on 127.0.0.1:P
//   -> "pair SERVER KEY TOKEN"           the desktop's offer, each field in hex: the uploader
//   -> "pair-second SERVER KEY TOKEN"    the same for the second phone
//   <- "paired CLIENT"                   the phone's client id, in hex
//   -> "lists COUNT"                     the second phone asks for the project list COUNT times
//   <- "listed MEDIAN_US P90_US"         round trips, one request after another
//   -> "upload SOURCE SIZE FRAME LISTS"  SOURCE: the file's path, in hex; LISTS 1: the second
//                                        phone asks for the project list meanwhile, 0: not
//   <- "last"                            the last data frame is read
//   <- "done SECONDS FINISH_SECONDS CPU_US LISTS MEDIAN_US P90_US FILE"
//                                        FILE: the response's file, JSON; LISTS: the second
//                                        phone's project lists answered while the upload ran
//                                        (one after another), their median and 90th percentile
//   <- "error TEXT"                      instead of any of the above when a command fails
//   -> "quit"
//
// It stops by itself when its standard input ends or no command comes in time.
#include "bench/bench_phones.h"
#include "bench/phone_link_support.h"
#include "testing/phone/phone_sim.h"

#include <QFile>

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
using PhonePtr = std::unique_ptr<testing_phone::PhoneSimulator>;

constexpr auto commandTimeout = 600s;
constexpr auto phoneTimeout = 60s;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Phones {
    PhonePtr uploader;
    PhonePtr second;
};

// One project list of the second phone, answered from the desktop's memory; its round trip in
// microseconds.
QCoro::Task<double> listOnce(testing_phone::PhoneSimulator* phone) {
    const auto start = Clock::now();
    auto asking = phone->request("project.list.request", {{"preferCached", true}});
    co_await std::move(asking);
    co_return secondsSince(start) * 1e6;
}

std::string roundTrips(const std::vector<double>& micros) {
    return std::to_string(phone_link::quantile(micros, 0.5)) + ' ' +
           std::to_string(phone_link::quantile(micros, 0.9));
}

// The second phone's lists, one after another, until `*stop`.
QCoro::Task<std::vector<double>> listUntil(testing_phone::PhoneSimulator* phone,
                                           std::shared_ptr<bool> stop) {
    std::vector<double> micros;
    while (!*stop) {
        auto listing = listOnce(phone);
        micros.push_back(co_await std::move(listing));
    }
    co_return micros;
}

QCoro::Task<void> lists(Phones* phones, std::string line) {
    std::istringstream words(line);
    std::string verb;
    int count = 0;
    words >> verb >> count;
    if (!words || count < 1 || !phones->second)
        throw std::runtime_error("bad lists command");
    std::vector<double> micros;
    for (int i = 0; i < count; ++i) {
        auto listing = listOnce(phones->second.get());
        micros.push_back(co_await std::move(listing));
    }
    say("listed " + roundTrips(micros));
}

QCoro::Task<void> upload(Phones* phones, std::string line) {
    std::istringstream words(line);
    std::string verb, source;
    qint64 size = 0, frameBytes = 0;
    int withLists = 0;
    words >> verb >> source >> size >> frameBytes >> withLists;
    if (!words || verb != "upload" || size <= 0 || frameBytes <= 0 || !phones->uploader ||
        (withLists && !phones->second))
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
    auto stop = std::make_shared<bool>(false);
    std::optional<QCoro::Task<std::vector<double>>> listing;
    if (withLists)
        listing.emplace(listUntil(phones->second.get(), stop));
    const phone_link::CpuTime cpuStart = phone_link::processCpuTime();
    const auto start = Clock::now();
    auto uploading = phones->uploader->upload(std::move(file));
    std::optional<platform::json::object> answer;
    std::exception_ptr failure;
    try {
        answer = co_await std::move(uploading);
    } catch (...) {
        failure = std::current_exception();
    }
    const double seconds = secondsSince(start);
    const double cpu = (phone_link::processCpuTime() - cpuStart).total();
    *stop = true;
    std::vector<double> micros;
    if (listing)
        micros = co_await std::move(*listing);
    if (failure)
        std::rethrow_exception(failure);
    std::ostringstream done;
    done << "done " << seconds << ' ' << secondsSince(*lastFrame) << ' ' << cpu << ' '
         << micros.size() << ' ' << roundTrips(micros) << ' ' << platform::dumpJson(*answer);
    say(done.str());
}

template <class Relay> QCoro::Task<void> serve(Relay* relay, Phones* phones, std::string line) {
    if (line.starts_with("pair ") || line.starts_with("pair-second ")) {
        const bool second = line.starts_with("pair-second ");
        const std::string pairLine = second ? "pair " + line.substr(12) : line;
        auto pairing = phone_link::pairFromCommand(pairLine, relay->endpoint(), phoneTimeout);
        PhonePtr phone = co_await std::move(pairing);
        say("paired " + phone_link::toHex(phone->clientId()));
        (second ? phones->second : phones->uploader) = std::move(phone);
    } else if (line.starts_with("lists ")) {
        auto listing = lists(phones, line);
        co_await std::move(listing);
    } else if (line.starts_with("upload ")) {
        auto uploading = upload(phones, line);
        co_await std::move(uploading);
        // The stand-in's log would otherwise grow by every run's frames.
        relay->clearLog();
    } else {
        throw std::runtime_error("unexpected command");
    }
}

// A relay stand-in that runs in another process, as the phones' command loop sees one.
class OtherRelay {
public:
    explicit OtherRelay(std::string endpoint)
        : m_endpoint(std::move(endpoint)) {}

    void listen() {
        const auto colon = m_endpoint.rfind(':');
        bool ok = colon != std::string::npos;
        if (ok)
            m_port = QString::fromStdString(m_endpoint.substr(colon + 1)).toUShort(&ok);
        if (!ok)
            throw std::runtime_error("--relay takes 127.0.0.1:PORT");
    }
    quint16 port() const { return m_port; }
    std::string endpoint() const { return m_endpoint; }
    void clearLog() {}

private:
    std::string m_endpoint;
    quint16 m_port = 0;
};

// The stand-in keeps nothing of the frames it forwards.
testing_relay::RecordBounds keepNothing() {
    return {.logEntries = 16, .logBytes = 0, .replayFrames = 0, .replayBytes = 0};
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (sodium_init() < 0)
        return 1;
    const QStringList arguments = app.arguments().mid(1);
    Phones phones;
    if (arguments == QStringList{QStringLiteral("--relay-only")}) {
        testing_relay::RelayStandIn relay(keepNothing());
        auto cpu = [](testing_relay::RelayStandIn*, phone_link::LineQueue*,
                      const std::string& line) -> QCoro::Task<void> {
            if (line != "cpu")
                throw std::runtime_error("the relay takes no command but cpu");
            say("cpu " + std::to_string(phone_link::processCpuTime().total()));
            co_return;
        };
        return phone_link::runChild(app, "upload_phones", relay, cpu, commandTimeout);
    }
    if (arguments.size() == 2 && arguments[0] == QStringLiteral("--relay")) {
        OtherRelay relay(arguments[1].toStdString());
        auto handle = [&](OtherRelay* other, phone_link::LineQueue*, const std::string& line) {
            return serve(other, &phones, line);
        };
        return phone_link::runChild(app, "upload_phones", relay, handle, commandTimeout);
    }
    if (!arguments.isEmpty()) {
        std::cerr << "usage: upload_phones [--relay-only | --relay 127.0.0.1:PORT]\n";
        return 2;
    }
    testing_relay::RelayStandIn relay(keepNothing());
    auto handle = [&](testing_relay::RelayStandIn* stand, phone_link::LineQueue*,
                      const std::string& line) { return serve(stand, &phones, line); };
    return phone_link::runChild(app, "upload_phones", relay, handle, commandTimeout);
}
