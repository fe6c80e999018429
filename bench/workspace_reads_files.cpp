// 8 MiB of workspace files read by a phone through the relay stand-in, the desktop host, the
// session service and the extensions (four files of 2 MiB, the most one read serves), against
// two floors measured in the same run:
// - the wire floor: the same phone, through the same relay stand-in, reads the same files from a
//   reader that does only what the wire needs (read the file, its base64 inside the JSON answer,
//   seal, one frame; workspace_reads_floor.h); the phone opens and decodes both alike;
// - the bare floor: the same bytes read from disk, sealed and opened in this process.
// Also the resident memory the reads add to this process, and the round trip of a second
// phone's project.list.request while a 2 MiB read is served.
#include "bench/workspace_reads_files.h"

#include "bench/bench_phones.h"
#include "bench/phone_link_support.h"
#include "bench/workspace_reads_floor.h"
#include "platform/base64.h"
#include "platform/random.h"
#include "testing/codex_rpc_fake/codex_rpc_fake.h"
#include "testing/desktop/desktop_harness.h"
#include "testing/phone/phone_sim.h"
#include "testing/test_main/await.h"
#include "tolvane/host/desktop_host.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sodium.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using testing_support::await;
namespace json = platform::json;

namespace workspace_reads {

namespace {

constexpr int fileReads = 4;
constexpr qint64 readBytes = 2'097'152;
// Reads of one 2 MiB file while the second phone asks for the project list.
constexpr int probedReads = 8;
constexpr double aimRatio = 2;
constexpr double aimProbeMillis = 5;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return "unknown";
    return file.readLine().simplified().split(' ').mid(0, 3).join(' ').toStdString();
}

const char* met(bool yes) {
    return yes ? "met" : "NOT met";
}

void write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write the workspace");
}

double sealedFloor(const std::vector<QString>& files) {
    const phone_link::FloorBox box;
    const auto start = std::chrono::steady_clock::now();
    for (const QString& path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("cannot read a file");
        const QByteArray plain = file.readAll();
        std::string sealed(std::size_t(plain.size()) + crypto_box_MACBYTES, '\0');
        std::string opened(std::size_t(plain.size()), '\0');
        box.sealAndOpen(plain.constData(), std::size_t(plain.size()), sealed, opened);
    }
    return secondsSince(start);
}

struct Reads {
    double wall = 0;
    // This process's CPU time, in ms.
    double cpu = 0;
    // The relay's and the phone's, in ms.
    double phonesCpu = 0;
    // Pages this process touched for the first time (minor faults).
    long faults = 0;
};

Reads minimum(const Reads& a, const Reads& b) {
    return {std::min(a.wall, b.wall), std::min(a.cpu, b.cpu), std::min(a.phonesCpu, b.phonesCpu),
            std::min(a.faults, b.faults)};
}

std::string readCommand(const char* target, const QString& workspace,
                        const std::vector<QString>& files) {
    std::string command =
        std::string("read ") + target + ' ' + phone_link::toHex(workspace.toStdString());
    for (const QString& file : files)
        command += ' ' + phone_link::toHex(QFileInfo(file).fileName().toStdString());
    return command;
}

long minorFaults() {
    rusage usage{};
    return ::getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_minflt : 0;
}

Reads measureReads(phone_link::ChildProcess& child, const std::string& command,
                   std::size_t expectedBytes) {
    const long faultsStart = minorFaults();
    const phone_link::CpuTime cpuStart = phone_link::processCpuTime();
    const auto start = std::chrono::steady_clock::now();
    child.send(command);
    const std::string done = await(child.expect("done ", 120s), 120s);
    Reads reads;
    reads.wall = secondsSince(start) * 1000;
    reads.cpu = (phone_link::processCpuTime() - cpuStart).total() / 1000;
    reads.faults = minorFaults() - faultsStart;
    std::istringstream words(done.substr(5));
    double seconds = 0;
    std::size_t bytes = 0;
    words >> seconds >> bytes >> reads.phonesCpu;
    reads.phonesCpu /= 1000;
    if (!words || bytes != expectedBytes)
        throw std::runtime_error("the phone was served other bytes: " + done);
    return reads;
}

struct Probe {
    std::size_t count = 0;
    double medianMicros = 0;
    double p99Micros = 0;
};

Probe probed(phone_link::ChildProcess& prober) {
    const std::string line = await(prober.expect("probed ", 60s), 60s);
    Probe probe;
    std::istringstream words(line.substr(7));
    words >> probe.count >> probe.medianMicros >> probe.p99Micros;
    if (!words || probe.count == 0)
        throw std::runtime_error("no project list was answered: " + line);
    return probe;
}

// A phone of its own process, paired with the desktop through the relay of `relayPort`.
std::unique_ptr<phone_link::ChildProcess> pairedPhone(const QString& program,
                                                      const std::string& relayPort,
                                                      const testing_phone::PhoneOffer& offer) {
    auto child = std::make_unique<phone_link::ChildProcess>(program);
    await(child->expect("port ", 30s), 30s);
    child->send("relay 127.0.0.1:" + relayPort);
    await(child->expect("relayed", 30s), 30s);
    child->send(phone_link::pairCommand(offer));
    await(child->expect("paired", 30s), 30s);
    return child;
}

// The second phone's project list, first with nothing else served, then while another phone
// reads one 2 MiB file after another; each phone in a process of its own, so that neither
// phone's work holds up the relay's.
void probeFigures(const QString& program, const std::string& relayPort,
                  const testing_phone::PhoneOffer& offer, const QString& workspace,
                  const QString& file) {
    auto prober = pairedPhone(program, relayPort, offer);
    auto reader = pairedPhone(program, relayPort, offer);
    prober->send("probe");
    testing_support::spinFor(500ms);
    prober->send("stop");
    const Probe idle = probed(*prober);

    const std::vector<QString> files(probedReads, file);
    prober->send("probe");
    measureReads(*reader, readCommand("desktop", workspace, files),
                 std::size_t(probedReads * readBytes));
    prober->send("stop");
    const Probe busy = probed(*prober);
    std::printf("  a second phone's project.list.request while another reads %d x %lld bytes: "
                "median %.2f ms, p99 %.2f ms (%zu requests); with nothing else served: median "
                "%.2f ms; aim: median within %.0f ms, %s\n",
                probedReads, static_cast<long long>(readBytes), busy.medianMicros / 1000,
                busy.p99Micros / 1000, busy.count, idle.medianMicros / 1000, aimProbeMillis,
                met(busy.medianMicros / 1000 <= aimProbeMillis));
    await(prober->quit(), 30s);
    await(reader->quit(), 30s);
}

} // namespace

QCoro::Task<std::shared_ptr<testing_desktop::DesktopHarness>> startDesktop(QString data, QUrl relay,
                                                                           QString workspace) {
    testing_desktop::DesktopHarnessOptions options;
    options.dataFolder = data;
    options.runtime.endpoints = testing_desktop::relayEndpoints(relay, data);
    // Codex's catalog names the workspace, so that a cached project list refreshes it at once
    // and fails nothing in the background.
    json::object root;
    root["path"] = workspace.toStdString();
    json::object entry;
    entry["name"] = "Bench workspace";
    entry["roots"] = json::array{root};
    json::object catalog;
    catalog["data"] = json::array{entry};
    catalog["nextCursor"] = nullptr;
    options.runtime.codexClients = [catalog](QString) -> std::unique_ptr<tolvane::codex::CodexRpc> {
        auto codex = std::make_unique<testing_support::FakeCodexRpc>();
        codex->answer("project/list", testing_support::FakeAnswer::result(catalog));
        return codex;
    };
    auto creating = testing_desktop::DesktopHarness::create(std::move(options));
    auto desktop = co_await std::move(creating);
    auto starting = desktop->start();
    co_await std::move(starting);
    auto registering = desktop->service().registerProject(workspace);
    co_await std::move(registering);
    co_return desktop;
}

void fileFigures(int runs, const QString& phonesProgram) {
    QTemporaryDir dir;
    const QString workspace = dir.path() + QStringLiteral("/files");
    std::vector<QString> files;
    for (int i = 0; i < fileReads; ++i) {
        files.push_back(workspace + QStringLiteral("/blob%1.bin").arg(i));
        write(files.back(), QByteArray::fromStdString(platform::randomBytes(readBytes)));
    }
    const std::size_t servedBytes = std::size_t(fileReads * readBytes);
    const QString realWorkspace = QDir(workspace).canonicalPath();
    phone_link::ChildProcess child(phonesProgram);
    const std::string port = await(child.expect("port ", 30s), 30s).substr(5);
    const QUrl relay(QString::fromStdString("ws://127.0.0.1:" + port));
    auto desktop =
        await(startDesktop(dir.path() + QStringLiteral("/data"), relay, realWorkspace), 60s);
    const testing_phone::PhoneOffer offer =
        testing_phone::decodeOffer(await(desktop->pairingCode(), 20s));
    child.send(phone_link::pairCommand(offer));
    await(child.expect("paired", 30s), 30s);

    FloorReader floorReader(relay,
                            QString::fromStdString(tolvane::host::DesktopHost::newServerId()));
    await(floorReader.start(30s), 30s);
    child.send("floor " + phone_link::toHex(floorReader.serverId().toStdString()) + ' ' +
               phone_link::toHex(floorReader.publicKey()));
    await(child.expect("floored", 30s), 30s);

    const std::string floorCommand = readCommand("floor", realWorkspace, files);
    const std::string desktopCommand = readCommand("desktop", realWorkspace, files);
    std::printf("workspace file reads, %d x %lld bytes through the relay stand-in (relay and "
                "phone in a child process; best of %d; load average %s):\n",
                fileReads, static_cast<long long>(readBytes), runs, loadAverage().c_str());
    std::fflush(stdout);
    // One read of each kind first, so that no run pays for the first touch of anything.
    measureReads(child, floorCommand, servedBytes);
    measureReads(child, desktopCommand, servedBytes);

    double bare = 1e9;
    const Reads worst{1e9, 1e9, 1e9, std::numeric_limits<long>::max()};
    Reads floor = worst;
    Reads reads = worst;
    long added = -1;
    const bool peakKnown = phone_link::resetPeakResident();
    for (int run = 0; run < runs; ++run) {
        bare = std::min(bare, sealedFloor(files) * 1000);
        floor = minimum(floor, measureReads(child, floorCommand, servedBytes));
        phone_link::resetPeakResident();
        const long before = phone_link::residentKiB();
        reads = minimum(reads, measureReads(child, desktopCommand, servedBytes));
        if (peakKnown && before >= 0)
            added = std::max(added, phone_link::peakResidentKiB() - before);
    }
    const double wallRatio = reads.wall / floor.wall;
    const double cpuRatio = reads.cpu / floor.cpu;
    std::printf("  bare floor (read, seal, open in this process): %8.2f ms\n", bare);
    std::printf(
        "  wire floor (read, base64 in the JSON answer, seal, one frame through the relay "
        "stand-in, open at the phone): %8.2f ms wall, %8.2f ms desktop CPU (%ld pages first "
        "touched), relay and phone CPU %8.2f ms\n",
        floor.wall, floor.cpu, floor.faults, floor.phonesCpu);
    std::printf("  phone reads through the desktop: %8.2f ms wall, %.2f x the wire floor (%.2f x "
                "the bare floor); aim: %.0f x the wire floor, %s\n",
                reads.wall, wallRatio, reads.wall / bare, aimRatio, met(wallRatio <= aimRatio));
    std::printf("  desktop CPU (this process) during them: %8.2f ms (%ld pages first touched), "
                "%.2f x the wire floor's (%.2f x the bare floor); aim: %.0f x, %s\n",
                reads.cpu, reads.faults, cpuRatio, reads.cpu / bare, aimRatio,
                met(cpuRatio <= aimRatio));
    std::printf("  relay and phone CPU during them: %8.2f ms\n", reads.phonesCpu);
    const double answerMiB = double(platform::base64EncodedLength(readBytes)) / (1 << 20);
    if (added >= 0)
        std::printf("  resident memory the reads add at their peak: %.2f MiB (one file's answer "
                    "holds %.2f MiB of base64; all %d together %.2f MiB); held whole: %s\n",
                    double(added) / 1024, answerMiB, fileReads, answerMiB * fileReads,
                    double(added) / 1024 < answerMiB * fileReads ? "no" : "YES");
    else
        std::printf("  resident memory the reads add: unknown here\n");
    std::fflush(stdout);

    auto pairing = desktop->pairingCode();
    const testing_phone::PhoneOffer again =
        testing_phone::decodeOffer(await(std::move(pairing), 20s));
    probeFigures(phonesProgram, port, again, realWorkspace, files.front());
    std::printf("  load average at the end: %s\n", loadAverage().c_str());
    await(desktop->close(), 60s);
    await(child.quit(), 30s);
}

} // namespace workspace_reads
