// Downloads newer and newer releases through the update state until it is killed, printing each
// generation once the state holds its verified archive.
//
// Arguments: the updates folder, the first generation and the archive's size; or
// "--full-disk FOLDER" (below). The update service is the loopback stand-in, in this process.
#include "update_writer.h"

#include "brismal/updates/desktop_updates.h"
#include "testing/stored_writes/private_tmpfs.h"
#include "testing/test_main/await.h"
#include "testing/test_tls/test_tls.h"
#include "testing/update_service/update_service_standin.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;
using testing_update_service::UpdateServiceStandIn;

struct UpdateWorld {
    testing_tls::TestTls tls;
    UpdateServiceStandIn service{tls.server(true)};

    std::shared_ptr<brismal::DesktopUpdates> updatesIn(const QString& folder) const {
        brismal::DesktopUpdatesOptions options;
        options.client = {
            .endpoints = service.endpoints(),
            .files = {.host = UpdateServiceStandIn::host(), .port = service.port()},
            .tls = tls.trusting(),
            .connectTimeout = 60s,
            .manifestTimeout = 60s,
            .archiveHeadTimeout = 60s,
            .archivePieceTimeout = 60s,
            .pieceBytes = 64 * 1024,
        };
        options.productVersion = [] { return std::string(brismal_tests::updateWriterRunning); };
        options.updatesFolder = folder;
        return brismal::DesktopUpdates::create(std::move(options));
    }

    // Publishes the generation's release, finds it and downloads it; gives the archive's name,
    // or "failed" and the message the state shows.
    QString download(brismal::DesktopUpdates& updates, std::int64_t generation, qsizetype size) {
        service.publish({.versionName = "2.2.0",
                         .versionCode = brismal_tests::updateWriterBuild(generation),
                         .notes = "",
                         .archive = brismal_tests::updateWriterArchive(generation, size)});
        testing_support::await(updates.check(), 5min);
        if (!updates.release() ||
            updates.release()->versionCode != brismal_tests::updateWriterBuild(generation))
            return QStringLiteral("no release");
        testing_support::await(updates.download(), 5min);
        if (!updates.downloaded())
            return QStringLiteral("failed (%1)").arg(QString::fromStdString(updates.message()));
        return QFileInfo(*updates.downloaded()).fileName();
    }
};

QString namesIn(const QString& folder) {
    return QDir(folder)
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
        .join(QLatin1Char(' '));
}

// What a download onto the full disk of its own tmpfs does, as lines: one release is
// downloaded, the disk filled, the next one tried, the disk freed and the next one tried again,
// with the folder's names after each step.
void downloadOnFullDisk(const QString& folder) {
    UpdateWorld world;
    auto updates = world.updatesIn(folder);
    testing_support::await(updates->initialize(), 5min);
    const qsizetype size = brismal_tests::fullDiskArchiveBytes;
    std::printf("first: %s\n", qPrintable(world.download(*updates, 1, size)));
    const QString filler = testing_stored::fillUp(folder, QStringLiteral(".filler"));
    std::printf("full: %s\n", qPrintable(world.download(*updates, 2, size)));
    std::printf("after full: %s\n", qPrintable(namesIn(folder)));
    QFile::remove(filler);
    std::printf("freed: %s\n", qPrintable(world.download(*updates, 2, size)));
    std::printf("after freed: %s\n", qPrintable(namesIn(folder)));
    updates->dispose();
}

} // namespace

int main(int argc, char** argv) {
    if (const auto code = testing_stored::fullDiskMode(
            argc, argv, brismal_tests::updatesFullDiskBytes, downloadOnFullDisk))
        return *code;
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 4) {
        std::fprintf(stderr, "usage: update_writer FOLDER FIRST-GENERATION ARCHIVE-SIZE\n");
        return 2;
    }
    UpdateWorld world;
    auto updates = world.updatesIn(arguments[1]);
    testing_support::await(updates->initialize(), 5min);
    const qsizetype size = arguments[3].toLongLong();
    for (std::int64_t generation = arguments[2].toLongLong();; ++generation) {
        const QString outcome = world.download(*updates, generation, size);
        if (outcome != brismal_tests::updateWriterArchiveName(generation)) {
            std::fprintf(stderr, "generation %lld: %s\n", static_cast<long long>(generation),
                         qPrintable(outcome));
            return 1;
        }
        std::printf("%lld\n", static_cast<long long>(generation));
        std::fflush(stdout);
    }
}
