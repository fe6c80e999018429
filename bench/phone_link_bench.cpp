// What one phone request costs the desktop, and how long it takes, for phones that ask for the
// project list ("project.list.request" with preferCached, which the session service answers from
// memory) through the relay stand-in, at 1 and at 16 phones.
//
// The relay stand-in and the phones run in a child process (phone_link_phones); this process
// holds only what stands where the desktop stands. It prints, per phone count:
// - the desktop's CPU time per request (this process's getrusage over the measured requests:
//   relay host, session service and the in-process fake Codex) as a ratio to the in-process
//   floor of that request's unavoidable work (open, parse, answer, serialise, seal, and one
//   binary frame written and read through Qt's WebSocket on loopback);
// - the median and 99th-percentile round trip as seen by the phones, as a ratio to an echo peer
//   that stands where the desktop stands (same relay stand-in, same phones) without crypto or
//   service.
// Every wait has a deadline and the counts are fixed, so a run ends by itself; everything
// listens on and connects to 127.0.0.1 only. Build with RelWithDebInfo or Release for figures
// worth comparing, and read them with the machine's load in mind (printed alongside).
//
//   phone_link_bench [--requests N] [--warmup N] [--floor-requests N] [--phones 1,16]
//                    [--only echo|desktop|held] [--phones-program PATH]
#include "bench/phone_link_echo.h"
#include "bench/phone_link_floor.h"
#include "bench/phone_link_support.h"
#include "platform/json.h"
#include "testing/codex_rpc_fake/codex_rpc_fake.h"
#include "testing/desktop/desktop_harness.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Under callgrind (--collect-atstart=no) only the measured requests are collected.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define PHONE_LINK_TOGGLE_COLLECT() CALLGRIND_TOGGLE_COLLECT
#else
#define PHONE_LINK_TOGGLE_COLLECT()
#endif

using namespace std::chrono_literals;
namespace json = platform::json;

namespace {

constexpr int projectCount = 4;
constexpr auto setupTimeout = 60s;
constexpr auto joinTimeout = 120s;

struct Settings {
    int requests = 6000;
    int warmup = 100;
    // Requests of the in-process floor; a profile of the link wants few.
    std::optional<int> floorRequests;
    std::vector<int> phoneCounts{1, 16};
    // Only one kind of run, for a profile of it: "echo", "desktop" or "held" (see printTable).
    std::optional<std::string> only;
    QString phonesProgram = QStringLiteral(PHONE_LINK_PHONES_PROGRAM);
};

struct RunFigures {
    int requests = 0;
    double medianMicros = 0;
    double p99Micros = 0;
    double seconds = 0;
    // CPU of the relay stand-in and the phones, per request.
    double phonesCpuMicros = 0;
    // CPU of this process, per request.
    phone_link::CpuTime cpu;
};

std::string loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return "unknown";
    return file.readLine().simplified().split(' ').mid(0, 3).join(' ').toStdString();
}

// One measured run: the child joins and warms up its phones, then this process's CPU time is
// read around exactly the measured requests.
QCoro::Task<RunFigures> measureRun(phone_link::ChildProcess* phones, std::string command,
                                   std::chrono::milliseconds runTimeout) {
    phones->send(command);
    auto joining = phones->expect("ready", joinTimeout);
    co_await std::move(joining);
    PHONE_LINK_TOGGLE_COLLECT();
    const phone_link::CpuTime start = phone_link::processCpuTime();
    phones->send("go");
    auto running = phones->expect("done", runTimeout);
    const std::string done = co_await std::move(running);
    const phone_link::CpuTime used = phone_link::processCpuTime() - start;
    PHONE_LINK_TOGGLE_COLLECT();

    RunFigures figures;
    std::istringstream words(done.substr(5));
    double phonesCpu = 0;
    words >> figures.requests >> figures.medianMicros >> figures.p99Micros >> figures.seconds >>
        phonesCpu;
    if (!words || figures.requests <= 0)
        throw std::runtime_error("unreadable figures: " + done);
    figures.phonesCpuMicros = phonesCpu / figures.requests;
    figures.cpu = {used.user / figures.requests, used.system / figures.requests};
    auto leaving = phones->expect("closed", joinTimeout);
    co_await std::move(leaving);
    co_return figures;
}

std::string runCommand(const char* mode, int phones, const Settings& settings,
                       const std::string& target, const json::object& members) {
    const int perPhone = std::max(1, settings.requests / phones);
    return std::string("run ") + mode + ' ' + std::to_string(phones) + ' ' +
           std::to_string(settings.warmup) + ' ' + std::to_string(perPhone * phones) + ' ' +
           target + ' ' + platform::dumpJson(members);
}

// What the phones ask for. Asking the echo peer, they carry the records the desktop answers
// with, so that the echo is as large as the desktop's answer and the phones open, parse and
// hand on as much in both runs.
json::object requestMembers(const std::vector<json::object>* projects) {
    json::object members;
    members["preferCached"] = true;
    if (projects) {
        json::array records;
        for (const auto& project : *projects)
            records.emplace_back(project);
        members["projects"] = std::move(records);
    }
    return members;
}

struct Desktop {
    // The main Codex client, which the desktop owns.
    testing_support::FakeCodexRpc* codex = nullptr;
    std::shared_ptr<testing_desktop::DesktopHarness> harness;
};

QCoro::Task<Desktop> startDesktop(QString dataFolder, QUrl relay) {
    auto main = std::make_shared<testing_support::FakeCodexRpc*>(nullptr);
    testing_desktop::DesktopHarnessOptions options;
    options.dataFolder = dataFolder + QStringLiteral("/session");
    options.runtime.endpoints = testing_desktop::relayEndpoints(relay, options.dataFolder);
    // The first client made is the main one; each project gets a fake of its own.
    options.runtime.codexClients =
        [main, dataFolder](QString) -> std::unique_ptr<tolvane::codex::CodexRpc> {
        auto codex = std::make_unique<testing_support::FakeCodexRpc>();
        if (!*main) {
            codex->answer("project/list",
                          testing_support::FakeAnswer::result(
                              phone_link::projectCatalog(dataFolder, projectCount)));
            *main = codex.get();
        }
        return codex;
    };
    auto creating = testing_desktop::DesktopHarness::create(std::move(options));
    auto desktop = co_await std::move(creating);
    auto starting = desktop->start();
    co_await std::move(starting);
    // The first list waits for the catalog and registers its folders; later ones are cached.
    auto listing = desktop->service().handle("project.list.request", {}, "bench-setup");
    const json::object first = co_await std::move(listing);
    if (first.at("projects").as_array().size() != std::size_t(projectCount))
        throw std::runtime_error("the desktop did not register the bench's projects");
    co_return Desktop{*main, std::move(desktop)};
}

struct Row {
    int phones;
    const char* peer;
    RunFigures figures;
};

void printTable(const phone_link::FloorFigures& floor, const std::vector<Row>& rows) {
    std::printf("floor, in-process, per request: %.1f us CPU (open, parse, answer, serialise, "
                "seal: %.1f us; one binary frame through Qt's WebSocket on loopback: %.1f us); "
                "request frame %zu B, answer frame %zu B\n\n",
                floor.totalMicros, floor.computeMicros, floor.totalMicros - floor.computeMicros,
                floor.requestBytes, floor.answerBytes);
    std::printf("%-6s %-8s | %-32s | %-36s | %8s %11s\n", "", "", "CPU of this process per request",
                "round trip at the phones", "", "relay+phone");
    std::printf("%-6s %-8s | %8s %7s %7s %7s | %8s %7s %9s %8s | %8s %11s\n", "phones", "peer",
                "user us", "sys us", "total", "x floor", "median", "x echo", "p99 us", "x echo",
                "req/s", "CPU us/req");
    for (const Row& row : rows) {
        const RunFigures* echo = nullptr;
        for (const Row& other : rows)
            if (other.phones == row.phones && std::string(other.peer) == "echo")
                echo = &other.figures;
        const RunFigures& f = row.figures;
        auto ratio = [](double value, const RunFigures* base, double RunFigures::*figure) {
            char text[16] = "-";
            if (base && base->*figure > 0)
                std::snprintf(text, sizeof text, "%.2f", value / (base->*figure));
            return std::string(text);
        };
        std::printf("%-6d %-8s | %8.1f %7.1f %7.1f %7.2f | %8.1f %7s %9.1f %8s | %8.0f %11.1f\n",
                    row.phones, row.peer, f.cpu.user, f.cpu.system, f.cpu.total(),
                    f.cpu.total() / floor.totalMicros, f.medianMicros,
                    ratio(f.medianMicros, echo, &RunFigures::medianMicros).c_str(), f.p99Micros,
                    ratio(f.p99Micros, echo, &RunFigures::p99Micros).c_str(),
                    f.requests / f.seconds, f.phonesCpuMicros);
    }
    std::printf("\necho: the phones' requests carry the desktop's answer (its project records), "
                "so the echo they open and parse is as large as the desktop's answer\n"
                "held: the Codex catalog read that a cached project list starts in the "
                "background is held, so every request shares one discovery in flight (as with a "
                "real Codex, whose read takes milliseconds): the request's own path\n"
                "aims: desktop CPU per request within 3 x floor; median round trip at one phone "
                "within 1.5 x echo\n");
}

QCoro::Task<int> run(Settings settings) {
    std::printf("phone link: project.list.request (preferCached) through the relay stand-in; "
                "relay and phones in a child process; %d requests per run, %d warm-up per phone; "
                "load average %s\n",
                settings.requests, settings.warmup, loadAverage().c_str());
    std::fflush(stdout);
    QTemporaryDir data;
    phone_link::ChildProcess phones(settings.phonesProgram);
    auto greeting = phones.expect("port ", setupTimeout);
    const std::string port = (co_await std::move(greeting)).substr(5);
    const QUrl relay(QStringLiteral("ws://127.0.0.1:") + QString::fromStdString(port));

    auto starting = startDesktop(data.path(), relay);
    const Desktop desktop = co_await std::move(starting);
    const QString echoServerId = QString::fromStdString(tolvane::host::DesktopHost::newServerId());
    phone_link::EchoPeer echo(relay, echoServerId);
    auto echoStarting = echo.start(setupTimeout);
    co_await std::move(echoStarting);

    const std::vector<json::object> projects = desktop.harness->service().registeredProjects();
    const json::object echoed = requestMembers(&projects);
    const json::object asked = requestMembers(nullptr);
    auto flooring =
        phone_link::measureFloor(projects, settings.floorRequests.value_or(settings.requests));
    const phone_link::FloorFigures floor = co_await std::move(flooring);

    // Generous, yet bounded: a request that takes 20 ms on average is far off any figure.
    const auto runTimeout = 60s + std::chrono::milliseconds(20 * settings.requests);
    std::vector<Row> rows;
    for (int count : settings.phoneCounts) {
        if (!settings.only || *settings.only == "echo") {
            auto measuring = measureRun(
                &phones, runCommand("echo", count, settings, echoServerId.toStdString(), echoed),
                runTimeout);
            rows.push_back({count, "echo", co_await std::move(measuring)});
        }
        auto loading = desktop.harness->pairingCode();
        const std::string code = co_await std::move(loading);
        if (!settings.only || *settings.only == "desktop") {
            auto measuring = measureRun(
                &phones, runCommand("desktop", count, settings, code, asked), runTimeout);
            rows.push_back({count, "desktop", co_await std::move(measuring)});
        }
        if (!settings.only || *settings.only == "held") {
            desktop.codex->hold("project/list");
            auto measuring = measureRun(
                &phones, runCommand("desktop", count, settings, code, asked), runTimeout);
            rows.push_back({count, "held", co_await std::move(measuring)});
            desktop.codex->unhold("project/list");
            desktop.codex->releaseAll("project/list");
        }
    }
    printTable(floor, rows);
    std::printf("load average at the end: %s\n", loadAverage().c_str());

    auto quitting = phones.quit();
    co_await std::move(quitting);
    auto closing = desktop.harness->close();
    co_await std::move(closing);
    co_return 0;
}

std::optional<Settings> readSettings(const QStringList& arguments) {
    Settings settings;
    for (qsizetype i = 0; i + 1 < arguments.size(); i += 2) {
        const QString& name = arguments[i];
        const QString& value = arguments[i + 1];
        bool ok = true;
        if (name == u"--requests") {
            settings.requests = value.toInt(&ok);
            ok = ok && settings.requests >= 16 && settings.requests <= 1'000'000;
        } else if (name == u"--warmup") {
            settings.warmup = value.toInt(&ok);
            ok = ok && settings.warmup >= 0 && settings.warmup <= 100'000;
        } else if (name == u"--floor-requests") {
            settings.floorRequests = value.toInt(&ok);
            ok = ok && *settings.floorRequests >= 1 && *settings.floorRequests <= 1'000'000;
        } else if (name == u"--phones") {
            settings.phoneCounts.clear();
            for (const QString& count : value.split(u',')) {
                settings.phoneCounts.push_back(count.toInt(&ok));
                ok = ok && settings.phoneCounts.back() >= 1 && settings.phoneCounts.back() <= 64;
                if (!ok)
                    break;
            }
        } else if (name == u"--only") {
            settings.only = value.toStdString();
            ok =
                *settings.only == "echo" || *settings.only == "desktop" || *settings.only == "held";
        } else if (name == u"--phones-program") {
            settings.phonesProgram = value;
        } else {
            ok = false;
        }
        if (!ok)
            return std::nullopt;
    }
    if (arguments.size() % 2 != 0)
        return std::nullopt;
    return settings;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Pairings and connections log at info level; the figures are what matters here.
    QLoggingCategory::setFilterRules(QStringLiteral("pelvaro.*.info=false"));
    const auto settings = readSettings(app.arguments().mid(1));
    if (!settings) {
        std::cerr << "usage: phone_link_bench [--requests N] [--warmup N] [--floor-requests N] "
                     "[--phones 1,16] [--only echo|desktop|held] [--phones-program PATH]\n";
        return 2;
    }
    QTimer::singleShot(0, &app, [&] {
        [](Settings settings) -> QCoro::Task<void> {
            int code = 1;
            try {
                code = co_await run(std::move(settings));
            } catch (const std::exception& error) {
                std::cerr << "phone_link_bench: " << error.what() << '\n';
            }
            QCoreApplication::exit(code);
        }(*settings);
    });
    return app.exec();
}
