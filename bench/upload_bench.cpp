// The upload of one 16 MiB attachment from the phone simulator through the relay stand-in and
// the relay host into the upload store, against a floor: the same bytes sealed, opened and
// written to disk in this process with nothing between. Prints both times, their ratio, and the
// resident memory the upload adds while its frames stream and at its peak (the finish re-reads
// the whole file to prove it).
#include "bench/phone_link_support.h"
#include "platform/random.h"
#include "testing/phone/phone_sim.h"
#include "testing/phone/upload_desktop.h"
#include "testing/relay/relay_standin.h"
#include "testing/test_main/await.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

using namespace std::chrono_literals;
using phone_link::residentKiB;
using testing_support::await;

namespace {

constexpr qint64 fileBytes = 16 << 20;
constexpr qint64 frameBytes = 262'144;
constexpr int runs = 3;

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

// The peak resident memory since the last reset, in KiB (VmHWM); -1 when the system does not say.
long peakResidentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').front().toLong();
    }
    return -1;
}

// Sets the peak back to the memory resident now; false when the system does not allow it.
bool resetPeakResident() {
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

QByteArray readAt(QFile& file, qint64 offset, qint64 count) {
    file.seek(offset);
    return file.read(count);
}

// Seal and open every frame's bytes with a box key, as the phone and the desktop do, and write
// what was opened to a new file.
double floorSeconds(const QString& source, const QString& target) {
    unsigned char publicKey[crypto_box_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_box_SECRETKEYBYTES];
    unsigned char key[crypto_box_BEFORENMBYTES];
    crypto_box_keypair(publicKey, secretKey);
    if (crypto_box_beforenm(key, publicKey, secretKey) != 0)
        throw std::runtime_error("no box key");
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
        const std::string nonce = platform::randomBytes(crypto_box_NONCEBYTES);
        const auto* n = reinterpret_cast<const unsigned char*>(nonce.data());
        auto* s = reinterpret_cast<unsigned char*>(sealed.data());
        crypto_box_easy_afternm(s, reinterpret_cast<const unsigned char*>(plain.constData()),
                                std::size_t(plain.size()), n, key);
        if (crypto_box_open_easy_afternm(reinterpret_cast<unsigned char*>(opened.data()), s,
                                         std::size_t(plain.size()) + crypto_box_MACBYTES, n,
                                         key) != 0)
            throw std::runtime_error("the floor's box does not open");
        if (out.write(opened.data(), plain.size()) != plain.size())
            throw std::runtime_error("the floor's write failed");
    }
    out.close();
    return secondsSince(start);
}

struct UploadFigures {
    double seconds = 0;
    // From the last data frame's read to the answer: its write, the finish and its proof.
    double finishSeconds = 0;
    long streamingKiB = 0;
    long peakKiB = 0;
};

UploadFigures uploadOnce(testing_phone::PhoneSimulator& phone,
                         testing_phone::UploadDesktop& desktop, const QString& source) {
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the source file");
    bool streaming = true;
    std::chrono::steady_clock::time_point lastFrame;
    const long before = residentKiB();
    const bool peakKnown = resetPeakResident();
    UploadFigures figures;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, &sampler, [&] {
        const long added = residentKiB() - before;
        figures.peakKiB = std::max(figures.peakKiB, added);
        if (streaming)
            figures.streamingKiB = std::max(figures.streamingKiB, added);
    });
    sampler.start(1);

    auto upload = testing_phone::uploadOf("large.png", "image/png", {});
    upload.size = fileBytes;
    upload.frameBytes = frameBytes;
    upload.read = [&](std::int64_t offset, std::int64_t count) {
        // The last frame is read: what follows is its write, the finish and its re-read.
        if (offset + count >= fileBytes) {
            streaming = false;
            lastFrame = std::chrono::steady_clock::now();
        }
        return readAt(in, offset, count);
    };
    const auto start = std::chrono::steady_clock::now();
    const platform::json::object file = await(phone.upload(std::move(upload)), 120s);
    figures.seconds = secondsSince(start);
    figures.finishSeconds = secondsSince(lastFrame);
    // The sampler misses what lives between two of its turns, such as the finish's re-read.
    if (peakKnown)
        figures.peakKiB = std::max(figures.peakKiB, peakResidentKiB() - before);
    sampler.stop();
    if (file.at("size").to_number<qint64>() != fileBytes)
        throw std::runtime_error("the upload has another size");
    await(desktop.store().release(phone.clientId(), platform::json::array{file}));
    return figures;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (sodium_init() < 0)
        return 1;
    QTemporaryDir folder;
    const QString source = folder.filePath(QStringLiteral("source.png"));
    writeSource(source);

    double floor = 1e9;
    for (int run = 0; run < runs; ++run)
        floor = std::min(floor, floorSeconds(source, folder.filePath(QStringLiteral("floor.png"))));

    // The stand-in's log and replay memory would keep the frames it forwards.
    testing_relay::RelayStandIn relay(
        {.logEntries = 16, .logBytes = 0, .replayFrames = 0, .replayBytes = 0});
    relay.listen();
    tolvane::extensions::uploads::UploadStoreOptions options;
    options.maxOtherBytes = fileBytes;
    auto desktop = await(testing_phone::UploadDesktop::create(
        relay.endpoint(), folder.filePath(QStringLiteral("data")), options));
    await(desktop->start());
    testing_phone::PhoneOptions phoneOptions;
    phoneOptions.timeout = 60s;
    testing_phone::PhoneSimulator phone(desktop->offer(), phoneOptions);
    await(phone.pair());

    // Memory from the first run: later ones reuse what the allocator kept of it.
    const UploadFigures first = uploadOnce(phone, *desktop, source);
    UploadFigures best = first;
    for (int run = 1; run < runs; ++run) {
        const UploadFigures figures = uploadOnce(phone, *desktop, source);
        if (figures.seconds < best.seconds)
            best = figures;
    }
    await(desktop->close());

    const double mib = double(fileBytes) / (1 << 20);
    std::printf("Upload of one %.0f MiB image in frames of %lld KiB (the store's size limit raised "
                "from 1 MiB to %.0f MiB for this run), best of %d\n",
                mib, static_cast<long long>(frameBytes / 1024), mib, runs);
    std::printf("  floor (seal, open, write to disk in one process): %7.1f ms, %7.1f MiB/s\n",
                floor * 1000, mib / floor);
    std::printf("  phone -> relay stand-in -> host -> store:          %7.1f ms, %7.1f MiB/s, "
                "%.2f x the floor (aim: at most 2)\n",
                best.seconds * 1000, mib / best.seconds, best.seconds / floor);
    std::printf("  of which the last frame, the finish and its proof (re-read, SHA-256, type):"
                " %.1f ms; the frames before it: %.2f x the floor\n",
                best.finishSeconds * 1000, (best.seconds - best.finishSeconds) / floor);
    std::printf("  resident memory added by the first upload: %.1f MiB at most while the frames "
                "stream, %.1f MiB at the peak (the finish re-reads the whole file to prove it)\n",
                double(first.streamingKiB) / 1024, double(first.peakKiB) / 1024);
    return 0;
}
