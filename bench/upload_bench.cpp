// The upload of one 16 MiB attachment from the phone simulator through the relay stand-in and
// the relay host into the upload store, against floors measured in the same run:
//
//   floor        what the desktop cannot avoid: open each sealed frame and write it to disk,
//                then, as the store's finish must, re-read the whole file and take the SHA-256
//                of the bytes read, which the store records; printed with its three parts;
//   floor as it was   open each sealed frame, write it and hash it, with no re-read;
//   bare floor   the floor the benchmark printed before that: seal, open and write, no digest.
//
// The relay stand-in runs in a child process, and the uploading phone and a second phone in
// another (both upload_phones; --relay-with-phones puts the relay on the phones' thread), as they
// run on other machines in use; this process holds only the desktop,
// the runtime as the program composes it (host, session service, extensions and their upload
// store) over a fake Codex. It prints the whole upload's time against both floors, the data
// frames' time and the finish's, this process's CPU time during the upload (getrusage: the
// desktop's own cost, all its threads) against the floor's CPU, the resident memory the upload
// adds while its frames stream and at its peak, and the median round trip of the second phone's
// project.list.request while the upload runs, beside the same requests on an idle desktop.
// Each figure stands with its aim and whether the run met it. Then, unless --split-only, the
// same upload with the stand-in and the phone in this process (the figure before the split),
// whose time and CPU also carry their work. Build with RelWithDebInfo or Release for figures
// worth comparing, and read them with the machine's load in mind (printed alongside).
//
// Under callgrind (--collect-atstart=no) only the desktop's side of the measured uploads is
// collected, on the loop's thread.
//
//   upload_bench [--runs N] [--split-only] [--relay-with-phones] [--phones-program PATH]
#include "bench/bench_phones.h"
#include "bench/phone_link_support.h"
#include "platform/hashes.h"
#include "platform/random.h"
#include "testing/codex_rpc_fake/codex_rpc_fake.h"
#include "testing/desktop/desktop_harness.h"
#include "testing/phone/phone_sim.h"
#include "testing/phone/upload_desktop.h"
#include "testing/relay/relay_standin.h"
#include "testing/test_main/await.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTimer>

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define UPLOAD_TOGGLE_COLLECT() CALLGRIND_TOGGLE_COLLECT
#else
#define UPLOAD_TOGGLE_COLLECT()
#endif

using namespace std::chrono_literals;
using phone_link::peakResidentKiB;
using phone_link::resetPeakResident;
using phone_link::residentKiB;
using testing_support::await;
namespace json = platform::json;

namespace {

constexpr qint64 fileBytes = 16 << 20;
constexpr qint64 frameBytes = 262'144;
constexpr auto setupTimeout = 60s;
constexpr auto uploadTimeout = 120s;
// The second phone's project lists on an idle desktop.
constexpr int idleLists = 200;
// Projects the desktop's registry holds, so that a project list has records to answer.
constexpr int projectCount = 8;

// The aims: the whole upload within this many floors, wall and desktop CPU, and the second
// phone's median round trip within this many milliseconds while the upload runs.
constexpr double wallAim = 1.5;
constexpr double cpuAim = 2.0;
constexpr double listAimMillis = 5.0;

struct Settings {
    // Measured uploads per layout, after the first one, which gives the memory figures.
    int runs = 3;
    // Only the upload through the child process, for a profile of the desktop's side.
    bool splitOnly = false;
    // The relay stand-in in a process of its own, as the relay runs on a machine of its own;
    // with the phones, it shares their thread.
    bool relayApart = true;
    QString phonesProgram = QStringLiteral(UPLOAD_PHONES_PROGRAM);
};

// The CPU time of the calling thread, in seconds.
double threadCpuSeconds() {
    timespec now{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0)
        throw std::runtime_error("no thread CPU time");
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A PNG signature and random bytes, written in frames so that this process never holds them.
void writeSource(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write the source file");
    std::string chunk = platform::randomBytes(std::size_t(frameBytes));
    chunk.replace(0, 8, "\x89PNG\r\n\x1a\n", 8);
    for (qint64 written = 0; written < fileBytes; written += frameBytes) {
        file.write(chunk.data(), qint64(chunk.size()));
        chunk = platform::randomBytes(std::size_t(frameBytes));
    }
}

QByteArray readAt(QFile& file, qint64 offset, qint64 count) {
    file.seek(offset);
    return file.read(count);
}

// Today's bare floor: seal and open every frame's bytes with a box key, as the phone and the
// desktop do, and write what was opened to a new file.
double bareFloorSeconds(const QString& source, const QString& target) {
    const phone_link::FloorBox box;
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the source file");
    QFile::remove(target);
    const auto start = std::chrono::steady_clock::now();
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
        throw std::runtime_error("cannot write the floor's file");
    std::string sealed(std::size_t(frameBytes) + crypto_box_MACBYTES, '\0');
    std::string opened(std::size_t(frameBytes), '\0');
    for (qint64 offset = 0; offset < fileBytes; offset += frameBytes) {
        const QByteArray plain = readAt(in, offset, frameBytes);
        box.sealAndOpen(plain.constData(), std::size_t(plain.size()), sealed, opened);
        if (out.write(opened.data(), plain.size()) != plain.size())
            throw std::runtime_error("the floor's write failed");
    }
    out.close();
    return secondsSince(start);
}

// The frames as the phone sends them: a nonce and the box of each frame's bytes.
struct SealedFrames {
    unsigned char key[crypto_box_BEFORENMBYTES];
    std::vector<std::string> frames;
};

SealedFrames sealFrames(const QString& source) {
    SealedFrames sealed;
    unsigned char publicKey[crypto_box_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_box_SECRETKEYBYTES];
    crypto_box_keypair(publicKey, secretKey);
    const int made = crypto_box_beforenm(sealed.key, publicKey, secretKey);
    sodium_memzero(secretKey, sizeof secretKey);
    if (made != 0)
        throw std::runtime_error("no box key");
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the source file");
    for (qint64 offset = 0; offset < fileBytes; offset += frameBytes) {
        const QByteArray plain = readAt(in, offset, frameBytes);
        std::string frame = platform::randomBytes(crypto_box_NONCEBYTES);
        frame.resize(crypto_box_NONCEBYTES + crypto_box_MACBYTES + std::size_t(plain.size()));
        auto* out = reinterpret_cast<unsigned char*>(frame.data());
        crypto_box_easy_afternm(out + crypto_box_NONCEBYTES,
                                reinterpret_cast<const unsigned char*>(plain.constData()),
                                std::size_t(plain.size()), out, sealed.key);
        sealed.frames.push_back(std::move(frame));
    }
    return sealed;
}

struct FloorFigures {
    double seconds = 0;
    double cpuSeconds = 0;
};

// Opens one sealed frame into `opened`, as the desktop's box does; the plaintext's size.
std::size_t openFrame(const SealedFrames& sealed, const std::string& frame, std::string& opened) {
    const auto* box = reinterpret_cast<const unsigned char*>(frame.data());
    const std::size_t size = frame.size() - crypto_box_NONCEBYTES - crypto_box_MACBYTES;
    if (crypto_box_open_easy_afternm(reinterpret_cast<unsigned char*>(opened.data()),
                                     box + crypto_box_NONCEBYTES, size + crypto_box_MACBYTES, box,
                                     sealed.key) != 0)
        throw std::runtime_error("the floor's box does not open");
    return size;
}

// The floor: open each sealed frame, write it to a new file and hash it, on one thread, with
// nothing between.
FloorFigures floorOf(const SealedFrames& sealed, const QString& target) {
    QFile::remove(target);
    const phone_link::CpuTime cpuStart = phone_link::processCpuTime();
    const auto start = std::chrono::steady_clock::now();
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
        throw std::runtime_error("cannot write the floor's file");
    std::string opened(std::size_t(frameBytes), '\0');
    platform::Sha256 digest;
    for (const std::string& frame : sealed.frames) {
        const std::size_t size = openFrame(sealed, frame, opened);
        const std::string_view plain(opened.data(), size);
        if (out.write(plain.data(), qint64(size)) != qint64(size))
            throw std::runtime_error("the floor's write failed");
        digest.add(plain);
    }
    out.close();
    if (digest.finishHex().size() != 64)
        throw std::runtime_error("the floor's digest is cut short");
    FloorFigures figures;
    figures.seconds = secondsSince(start);
    figures.cpuSeconds = (phone_link::processCpuTime() - cpuStart).total() / 1e6;
    return figures;
}

// The floor with the finish's re-read, and its parts.
struct ReReadFloorFigures {
    double seconds = 0;
    double cpuSeconds = 0;
    double openWriteSeconds = 0;
    double reReadSeconds = 0;
    double sha256Seconds = 0;
};

// The floor: open each sealed frame and write it to a new file, then re-read the file in blocks
// and hash what was read, on one thread, with nothing between.
ReReadFloorFigures reReadFloorOf(const SealedFrames& sealed, const QString& target) {
    QFile::remove(target);
    ReReadFloorFigures figures;
    const phone_link::CpuTime cpuStart = phone_link::processCpuTime();
    const auto start = std::chrono::steady_clock::now();
    {
        QFile out(target);
        if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
            throw std::runtime_error("cannot write the floor's file");
        std::string opened(std::size_t(frameBytes), '\0');
        for (const std::string& frame : sealed.frames) {
            const std::size_t size = openFrame(sealed, frame, opened);
            if (out.write(opened.data(), qint64(size)) != qint64(size))
                throw std::runtime_error("the floor's write failed");
        }
        out.close();
    }
    figures.openWriteSeconds = secondsSince(start);
    QFile in(target);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw std::runtime_error("cannot re-read the floor's file");
    // Read into one buffer, block after block, as small as the store's re-read blocks.
    constexpr qint64 blockBytes = 1 << 20;
    std::string block(std::size_t(blockBytes), '\0');
    platform::Sha256 digest;
    qint64 read = 0;
    for (;;) {
        const auto reading = std::chrono::steady_clock::now();
        const qint64 got = in.read(block.data(), blockBytes);
        figures.reReadSeconds += secondsSince(reading);
        if (got < 0)
            throw std::runtime_error("the floor's re-read failed");
        if (got == 0)
            break;
        read += got;
        const auto hashing = std::chrono::steady_clock::now();
        digest.add(std::string_view(block.data(), std::size_t(got)));
        figures.sha256Seconds += secondsSince(hashing);
    }
    if (read != fileBytes || digest.finishHex().size() != 64)
        throw std::runtime_error("the floor's re-read is cut short");
    figures.seconds = secondsSince(start);
    figures.cpuSeconds = (phone_link::processCpuTime() - cpuStart).total() / 1e6;
    return figures;
}

struct UploadFigures {
    double seconds = 0;
    // From the last data frame's read to the answer: the frames still on their way, the finish and
    // its proof.
    double finishSeconds = 0;
    // This process's CPU time during the upload, all its threads, and the kernel's part of it.
    double cpuSeconds = 0;
    double systemSeconds = 0;
    // Of it, the loop's thread: what is left of the upload's time is the loop's to give to others.
    double loopCpuSeconds = 0;
    // The phones' child's CPU time (and the relay stand-in's when it runs there).
    double phonesCpuSeconds = 0;
    // The relay stand-in's CPU time when it runs in a process of its own.
    double relayCpuSeconds = 0;
    long streamingKiB = 0;
    long peakKiB = 0;
    // The second phone's project lists answered while the upload ran, their median and 90th
    // percentile round trip.
    int lists = 0;
    double listMedianMicros = 0;
    double listP90Micros = 0;
};

// The resident memory an upload adds: sampled every millisecond while it runs, and the peak the
// system kept when it allows it to be reset. The sampler costs CPU, so only the first upload of
// a layout carries one.
class MemoryWatch {
public:
    MemoryWatch()
        : m_before(residentKiB())
        , m_peakKnown(resetPeakResident()) {
        QObject::connect(&m_sampler, &QTimer::timeout, &m_sampler, [this] {
            const long added = residentKiB() - m_before;
            m_peakKiB = std::max(m_peakKiB, added);
            if (m_streaming)
                m_streamingKiB = std::max(m_streamingKiB, added);
        });
        m_sampler.start(1);
    }

    // The last data frame is read: what follows is no longer streaming.
    void lastFrame() { m_streaming = false; }

    void finish(UploadFigures& figures) {
        m_sampler.stop();
        // The sampler misses what lives between two of its turns, such as the finish's re-read.
        if (m_peakKnown)
            m_peakKiB = std::max(m_peakKiB, peakResidentKiB() - m_before);
        figures.streamingKiB = m_streamingKiB;
        figures.peakKiB = m_peakKiB;
    }

private:
    QTimer m_sampler;
    long m_before;
    bool m_peakKnown;
    bool m_streaming = true;
    long m_streamingKiB = 0;
    long m_peakKiB = 0;
};

void checkAnswer(const platform::json::object& file) {
    if (file.at("size").to_number<qint64>() != fileBytes)
        throw std::runtime_error("the upload has another size");
}

// The phone and the relay stand-in in the child; `watch` when memory is measured.
// The CPU time the relay stand-in's own process has used so far, in seconds.
double relayCpu(phone_link::ChildProcess& relay) {
    relay.send("cpu");
    return std::stod(await(relay.expect("cpu ", setupTimeout), setupTimeout).substr(4)) / 1e6;
}

// The upload's file and folder deleted, as the send of the message naming it deletes them: the
// next upload's file then takes the page cache this one let go of, as the floor's file does. A
// file left in place makes every upload fill pages the system has not used for a while, which
// a virtual machine may have handed back to its host, and the first touch of each such page
// costs far more than the write (ten to thirty times on the machines these figures come from).
void deleteUploaded(const platform::json::object& file) {
    const QFileInfo uploaded(QString::fromStdString(std::string(file.at("path").as_string())));
    if (!QDir(uploaded.absolutePath()).removeRecursively())
        throw std::runtime_error("cannot delete the uploaded file");
}

// `withLists`: the second phone asks for the project list while the upload runs; `relay`: the
// relay stand-in's process, when it has one.
UploadFigures uploadThroughChild(phone_link::ChildProcess& child, const QString& source,
                                 bool watchMemory, bool withLists,
                                 phone_link::ChildProcess* relay) {
    const double relayStart = relay ? relayCpu(*relay) : 0;
    std::optional<MemoryWatch> watch;
    if (watchMemory)
        watch.emplace();
    UPLOAD_TOGGLE_COLLECT();
    const double loopStart = threadCpuSeconds();
    const phone_link::CpuTime cpuStart = phone_link::processCpuTime();
    child.send("upload " + phone_link::toHex(source.toStdString()) + ' ' +
               std::to_string(fileBytes) + ' ' + std::to_string(frameBytes) +
               (withLists ? " 1" : " 0"));
    await(child.expect("last", uploadTimeout), uploadTimeout);
    if (watch)
        watch->lastFrame();
    const std::string done = await(child.expect("done ", uploadTimeout), uploadTimeout);
    const phone_link::CpuTime used = phone_link::processCpuTime() - cpuStart;
    const double loopUsed = threadCpuSeconds() - loopStart;
    UPLOAD_TOGGLE_COLLECT();

    UploadFigures figures;
    figures.loopCpuSeconds = loopUsed;
    if (watch)
        watch->finish(figures);
    figures.cpuSeconds = used.total() / 1e6;
    figures.systemSeconds = used.system / 1e6;
    std::istringstream words(done.substr(5));
    double phonesCpuMicros = 0;
    words >> figures.seconds >> figures.finishSeconds >> phonesCpuMicros >> figures.lists >>
        figures.listMedianMicros >> figures.listP90Micros;
    std::string answer;
    std::getline(words, answer);
    if (!words && !words.eof())
        throw std::runtime_error("unreadable figures: " + done);
    figures.phonesCpuSeconds = phonesCpuMicros / 1e6;
    const platform::json::object file = platform::parseJsonObject(answer);
    checkAnswer(file);
    deleteUploaded(file);
    if (relay)
        figures.relayCpuSeconds = relayCpu(*relay) - relayStart;
    return figures;
}

// The phone and the relay stand-in in this process, as the benchmark ran before the split.
UploadFigures uploadInProcess(testing_phone::PhoneSimulator& phone,
                              testing_phone::UploadDesktop& desktop, const QString& source) {
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the source file");
    std::chrono::steady_clock::time_point lastFrame;
    auto upload = testing_phone::uploadOf("large.png", "image/png", {});
    upload.size = fileBytes;
    upload.frameBytes = frameBytes;
    upload.read = [&](std::int64_t offset, std::int64_t count) {
        if (offset + count >= fileBytes)
            lastFrame = std::chrono::steady_clock::now();
        return readAt(in, offset, count);
    };
    const phone_link::CpuTime cpuStart = phone_link::processCpuTime();
    const auto start = std::chrono::steady_clock::now();
    const platform::json::object file = await(phone.upload(std::move(upload)), uploadTimeout);
    UploadFigures figures;
    figures.seconds = secondsSince(start);
    figures.finishSeconds = secondsSince(lastFrame);
    figures.cpuSeconds = (phone_link::processCpuTime() - cpuStart).total() / 1e6;
    checkAnswer(file);
    await(desktop.store().release(phone.clientId(), platform::json::array{file}));
    return figures;
}

tolvane::extensions::uploads::UploadStoreOptions storeOptions() {
    tolvane::extensions::uploads::UploadStoreOptions options;
    options.maxOtherBytes = fileBytes;
    return options;
}

struct LayoutFigures {
    UploadFigures first;
    UploadFigures best;
};

template <typename Upload> LayoutFigures measure(int runs, Upload upload) {
    LayoutFigures figures;
    figures.first = upload(true);
    figures.best = figures.first;
    for (int run = 0; run < runs; ++run) {
        const UploadFigures next = upload(false);
        if (run == 0 || next.seconds < figures.best.seconds)
            figures.best = next;
    }
    return figures;
}

// The runtime as the program composes it, over a fake Codex whose catalog names the projects,
// with the store's size limit raised for the benchmark's file.
QCoro::Task<std::shared_ptr<testing_desktop::DesktopHarness>> startDesktop(QString dataFolder,
                                                                           QUrl relay) {
    testing_desktop::DesktopHarnessOptions options;
    options.dataFolder = dataFolder + QStringLiteral("/desktop");
    options.runtime.endpoints = testing_desktop::relayEndpoints(relay, options.dataFolder);
    options.runtime.extensions.uploads = storeOptions();
    // The store counts every run's file until the runtime closes, though each is deleted.
    options.runtime.extensions.uploads.maxStoredBytes = std::int64_t(1) << 40;
    const QString projects = dataFolder + QStringLiteral("/projects");
    auto main = std::make_shared<bool>(true);
    options.runtime.codexClients =
        [main, projects](QString) -> std::unique_ptr<tolvane::codex::CodexRpc> {
        auto codex = std::make_unique<testing_support::FakeCodexRpc>();
        if (std::exchange(*main, false))
            codex->answer("project/list", testing_support::FakeAnswer::result(
                                              phone_link::projectCatalog(projects, projectCount)));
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
    co_return desktop;
}

struct SplitFigures {
    LayoutFigures uploads;
    // One more upload, with the second phone asking for the project list one request after
    // another meanwhile; the uploads above run alone, so that the second phone's work (much of
    // it in the child, on the relay stand-in's thread) does not blur their figures.
    UploadFigures withLists;
    // The second phone's project lists on the idle desktop.
    double idleListMedianMicros = 0;
    double idleListP90Micros = 0;
};

SplitFigures measureSplit(const Settings& settings, const QString& source,
                          const QString& dataFolder) {
    std::optional<phone_link::ChildProcess> relay;
    QStringList phonesArguments;
    if (settings.relayApart) {
        relay.emplace(settings.phonesProgram, QStringList{QStringLiteral("--relay-only")});
        const std::string relayPort =
            await(relay->expect("port ", setupTimeout), setupTimeout).substr(5);
        phonesArguments = {QStringLiteral("--relay"),
                           QString::fromStdString("127.0.0.1:" + relayPort)};
    }
    phone_link::ChildProcess child(settings.phonesProgram, phonesArguments);
    const std::string port = await(child.expect("port ", setupTimeout), setupTimeout).substr(5);
    auto desktop =
        await(startDesktop(dataFolder, QUrl(QString::fromStdString("ws://127.0.0.1:" + port))),
              setupTimeout);
    const testing_phone::PhoneOffer offer =
        testing_phone::decodeOffer(await(desktop->pairingCode(), setupTimeout));
    child.send(phone_link::pairCommand(offer));
    await(child.expect("paired ", setupTimeout), setupTimeout);
    child.send("pair-second" + phone_link::pairCommand(offer).substr(4));
    await(child.expect("paired ", setupTimeout), setupTimeout);

    SplitFigures figures;
    child.send("lists " + std::to_string(idleLists));
    std::istringstream idle(await(child.expect("listed ", uploadTimeout), uploadTimeout).substr(7));
    idle >> figures.idleListMedianMicros >> figures.idleListP90Micros;
    figures.uploads = measure(settings.runs, [&](bool watchMemory) {
        return uploadThroughChild(child, source, watchMemory, false, relay ? &*relay : nullptr);
    });
    figures.withLists = uploadThroughChild(child, source, false, true, relay ? &*relay : nullptr);
    await(child.quit(), setupTimeout);
    await(desktop->close(), setupTimeout);
    if (relay)
        await(relay->quit(), setupTimeout);
    return figures;
}

LayoutFigures measureInProcess(const Settings& settings, const QString& source,
                               const QString& dataFolder) {
    testing_relay::RelayStandIn relay(
        {.logEntries = 16, .logBytes = 0, .replayFrames = 0, .replayBytes = 0});
    relay.listen();
    auto desktop =
        await(testing_phone::UploadDesktop::create(relay.endpoint(), dataFolder, storeOptions()));
    await(desktop->start());
    testing_phone::PhoneOptions phoneOptions;
    phoneOptions.timeout = 60s;
    testing_phone::PhoneSimulator phone(desktop->offer(), phoneOptions);
    await(phone.pair());
    const LayoutFigures figures = measure(settings.runs, [&](bool watchMemory) {
        std::optional<MemoryWatch> watch;
        if (watchMemory)
            watch.emplace();
        UploadFigures upload = uploadInProcess(phone, *desktop, source);
        if (watch)
            watch->finish(upload);
        relay.clearLog();
        return upload;
    });
    await(desktop->close());
    return figures;
}

Settings readSettings(const QStringList& arguments) {
    Settings settings;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& name = arguments[i];
        if (name == QStringLiteral("--split-only")) {
            settings.splitOnly = true;
            continue;
        }
        if (name == QStringLiteral("--relay-with-phones")) {
            settings.relayApart = false;
            continue;
        }
        if (i + 1 >= arguments.size())
            throw std::runtime_error("missing value for " + name.toStdString());
        const QString value = arguments[++i];
        if (name == QStringLiteral("--runs")) {
            bool ok = false;
            settings.runs = value.toInt(&ok);
            if (!ok || settings.runs < 1 || settings.runs > 100)
                throw std::runtime_error("--runs takes 1 to 100");
        } else if (name == QStringLiteral("--phones-program")) {
            settings.phonesProgram = value;
        } else {
            throw std::runtime_error("unknown option " + name.toStdString());
        }
    }
    return settings;
}

std::string loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return "unknown";
    return file.readLine().simplified().split(' ').mid(0, 3).join(' ').toStdString();
}

const char* verdict(bool met) {
    return met ? "met" : "NOT met";
}

struct Floors {
    ReReadFloorFigures floor;
    FloorFigures formerFloor;
    double bareSeconds = 0;
};

void printFigures(const Settings& settings, const Floors& floors, const SplitFigures& split,
                  const std::optional<LayoutFigures>& inProcess) {
    const double mib = double(fileBytes) / (1 << 20);
    const double floor = floors.floor.seconds;
    const double floorCpu = floors.floor.cpuSeconds;
    const double former = floors.formerFloor.seconds;
    const double formerCpu = floors.formerFloor.cpuSeconds;
    const double bare = floors.bareSeconds;
    std::printf("Upload of one %.0f MiB image in frames of %lld KiB (the store's size limit raised "
                "from 1 MiB to %.0f MiB for this run), best of %d after a first run for memory; "
                "load average %s\n",
                mib, static_cast<long long>(frameBytes / 1024), mib, settings.runs,
                loadAverage().c_str());
    std::printf(
        "  floor (open each frame, write it; re-read the file, SHA-256 of what was read; one "
        "thread): %7.1f ms, %7.1f MiB/s, %.1f ms CPU; its parts: open and write %.1f ms, "
        "re-read %.1f ms, SHA-256 %.1f ms\n",
        floor * 1000, mib / floor, floorCpu * 1000, floors.floor.openWriteSeconds * 1000,
        floors.floor.reReadSeconds * 1000, floors.floor.sha256Seconds * 1000);
    std::printf("  floor as it was (open each frame, write it, SHA-256 of the bytes; no re-read): "
                "%7.1f ms, %.1f ms CPU\n",
                former * 1000, formerCpu * 1000);
    std::printf(
        "  bare floor, as printed before that (seal, open, write):               %7.1f ms\n",
        bare * 1000);
    const UploadFigures& best = split.uploads.best;
    std::printf("%s, the desktop runtime here:\n",
                settings.relayApart
                    ? "Relay stand-in in a child process, phone and second phone in another"
                    : "Phone, second phone and relay stand-in in a child process");
    std::printf("  whole upload:   %7.1f ms, %7.1f MiB/s, %.2f x the floor (aim: at most %.1f, "
                "%s), %.2f x the floor as it was (%s), %.2f x the bare floor\n",
                best.seconds * 1000, mib / best.seconds, best.seconds / floor, wallAim,
                verdict(best.seconds <= wallAim * floor), best.seconds / former,
                verdict(best.seconds <= wallAim * former), best.seconds / bare);
    std::printf("  data frames:    %7.1f ms (until the last frame is read)\n",
                (best.seconds - best.finishSeconds) * 1000);
    if (settings.relayApart)
        std::printf("  relay stand-in's CPU: %5.1f ms, %.2f x the floor (it reads each frame into "
                    "its payload, unmasks it there and sends it on beside its header)\n",
                    best.relayCpuSeconds * 1000, best.relayCpuSeconds / floor);
    std::printf("  finish:         %7.1f ms (last frame, finish frame, re-read, digests, type)\n",
                best.finishSeconds * 1000);
    std::printf(
        "  desktop CPU:    %7.1f ms, %.2f x the floor's CPU (aim: at most %.1f, %s), %.2f x the "
        "CPU of the floor as it was (%s), %.2f x the bare floor; %.1f ms of it in the kernel, "
        "%.1f ms on the loop's thread; the phones' child's: %.1f ms\n",
        best.cpuSeconds * 1000, best.cpuSeconds / floorCpu, cpuAim,
        verdict(best.cpuSeconds <= cpuAim * floorCpu), best.cpuSeconds / formerCpu,
        verdict(best.cpuSeconds <= cpuAim * formerCpu), best.cpuSeconds / bare,
        best.systemSeconds * 1000, best.loopCpuSeconds * 1000, best.phonesCpuSeconds * 1000);
    std::printf("  resident memory added by the first upload: %.1f MiB at most while the frames "
                "stream, %.1f MiB at the peak (the frames %lld KiB each)\n",
                double(split.uploads.first.streamingKiB) / 1024,
                double(split.uploads.first.peakKiB) / 1024,
                static_cast<long long>(frameBytes / 1024));
    const UploadFigures& listed = split.withLists;
    const double listMedian = listed.listMedianMicros / 1000;
    std::printf("  second phone's project.list.request while an upload runs (%.1f ms, %.2f x the "
                "floor, with the lists): median %.2f ms (aim: at most %.1f ms, %s), 90th "
                "percentile %.2f ms, %d answered; on the idle desktop: median %.2f ms, 90th "
                "percentile %.2f ms\n",
                listed.seconds * 1000, listed.seconds / floor, listMedian, listAimMillis,
                verdict(listed.lists > 0 && listMedian <= listAimMillis),
                listed.listP90Micros / 1000, listed.lists, split.idleListMedianMicros / 1000,
                split.idleListP90Micros / 1000);
    if (!inProcess)
        return;
    const UploadFigures& old = inProcess->best;
    std::printf("Phone, relay stand-in and an upload-only desktop in this process (the figure "
                "before the split; its time and CPU carry the phone's and the relay's work):\n");
    std::printf("  whole upload:   %7.1f ms, %7.1f MiB/s, %.2f x the floor, %.2f x the bare "
                "floor; data frames %.1f ms, finish %.1f ms\n",
                old.seconds * 1000, mib / old.seconds, old.seconds / floor, old.seconds / bare,
                (old.seconds - old.finishSeconds) * 1000, old.finishSeconds * 1000);
    std::printf("  CPU (this process, all three): %7.1f ms, %.2f x the floor's CPU\n",
                old.cpuSeconds * 1000, old.cpuSeconds / floorCpu);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (sodium_init() < 0)
        return 1;
    // The runtime's own log lines would mix with the figures.
    QLoggingCategory::setFilterRules(QStringLiteral("pelvaro.*.info=false"));
    try {
        const Settings settings = readSettings(QCoreApplication::arguments());
        QTemporaryDir folder;
        const QString source = folder.filePath(QStringLiteral("source.png"));
        writeSource(source);

        // The best of three for each floor, the floor's figures from its fastest run.
        Floors floors;
        floors.floor.seconds = 1e9;
        floors.formerFloor.seconds = 1e9;
        floors.bareSeconds = 1e9;
        {
            const SealedFrames sealed = sealFrames(source);
            for (int run = 0; run < 3; ++run) {
                const ReReadFloorFigures next =
                    reReadFloorOf(sealed, folder.filePath(QStringLiteral("floor.png")));
                if (next.seconds < floors.floor.seconds)
                    floors.floor = next;
                const FloorFigures former =
                    floorOf(sealed, folder.filePath(QStringLiteral("former-floor.png")));
                if (former.seconds < floors.formerFloor.seconds)
                    floors.formerFloor = former;
            }
        }
        for (int run = 0; run < 3; ++run)
            floors.bareSeconds = std::min(
                floors.bareSeconds,
                bareFloorSeconds(source, folder.filePath(QStringLiteral("bare-floor.png"))));

        // The split first: memory figures from an allocator the other layout has not grown.
        const SplitFigures split =
            measureSplit(settings, source, folder.filePath(QStringLiteral("split")));
        std::optional<LayoutFigures> inProcess;
        if (!settings.splitOnly)
            inProcess =
                measureInProcess(settings, source, folder.filePath(QStringLiteral("in-process")));
        printFigures(settings, floors, split, inProcess);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "upload_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
