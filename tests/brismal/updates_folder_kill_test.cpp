#include "brismal/runtime/desktop_texts.h"
#include "brismal/updates/update_client.h"
#include "platform/text.h"

#include "testing/stored_writes/killed_writer.h"
#include "testing/stored_writes/private_tmpfs.h"
#include "testing/test_main/await.h"
#include "update_writer.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

using testing_support::await;

namespace {

class UpdatesFolderUnderFaults : public ::testing::Test {
protected:
    QString folder() const { return m_dir.filePath(QStringLiteral("updates")); }

    QStringList names(const QString& pattern) const {
        return QDir(folder()).entryList({pattern}, QDir::Files | QDir::Hidden);
    }

    // The generation whose archive `name` is, when it is one of the writer's.
    static std::optional<std::int64_t> generationOf(const QString& name) {
        static const QRegularExpression archive(
            QStringLiteral(R"(^Pelvaro-windows-2\.2\.0-(\d+)\.zip$)"));
        const QRegularExpressionMatch match = archive.match(name);
        if (!match.hasMatch())
            return std::nullopt;
        return match.captured(1).toLongLong() - brismal_tests::updateWriterBuild(0);
    }

    static brismal::DesktopRelease releaseOf(std::int64_t generation, qsizetype size) {
        const QByteArray archive = brismal_tests::updateWriterArchive(generation, size);
        brismal::DesktopRelease release;
        release.versionName = "2.2.0";
        release.versionCode = brismal_tests::updateWriterBuild(generation);
        release.bytes = archive.size();
        release.sha256 = platform::sha256Hex(
            std::string_view(archive.constData(), static_cast<std::size_t>(archive.size())));
        return release;
    }

    QTemporaryDir m_dir;
};

TEST_F(UpdatesFolderUnderFaults, KilledDownloadsLeaveOnlyWholeArchives) {
    // Large enough that a download, piece by piece, takes a while to kill into.
    constexpr qsizetype size = 2 * 1024 * 1024;
    std::int64_t next = 1;
    const int killedInside = testing_stored::runKillRounds({
        .program = QStringLiteral(PELVARO_UPDATE_WRITER),
        .arguments =
            [&](int) {
                return QStringList{folder(), QString::number(next), QString::number(size)};
            },
        .inside = [&] { return !names(QStringLiteral("*.partial")).isEmpty(); },
        .check =
            [&](int, const std::vector<QByteArray>& acknowledged) {
                const std::int64_t last = acknowledged.back().toLongLong();
                // What lies under an archive's name is a whole archive; a partial download may
                // stay beside it, for the next download to replace.
                std::int64_t newest = 0;
                for (const QString& name : names(QStringLiteral("*.zip"))) {
                    SCOPED_TRACE(name.toStdString());
                    const std::optional<std::int64_t> generation = generationOf(name);
                    ASSERT_TRUE(generation.has_value());
                    QFile file(QDir(folder()).filePath(name));
                    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
                    EXPECT_TRUE(file.readAll() ==
                                brismal_tests::updateWriterArchive(*generation, size));
                    newest = std::max(newest, *generation);
                }
                EXPECT_LE(names(QStringLiteral("*.partial")).size(), 1);
                // The last archive the state held is there, unless the next one landed after it
                // (and the older one was removed as the next download's leftover).
                ASSERT_TRUE(newest == last || newest == last + 1) << newest << " for " << last;
                // The client takes it as downloaded, without asking the service.
                brismal::DesktopUpdateClient client;
                EXPECT_EQ(await(client.download(releaseOf(newest, size), folder(), {})),
                          QDir(folder()).filePath(brismal_tests::updateWriterArchiveName(newest)));
                next = newest + 1;
            },
        .rounds = 20,
    });
    EXPECT_GT(killedInside, 0);
}

// A download onto a full disk fails and leaves no partial file beside the archive already
// there; once there is room the next download succeeds. The disk is a small tmpfs of the
// writer's own (testing/stored_writes).
TEST_F(UpdatesFolderUnderFaults, AFullDiskFailsTheDownloadAndKeepsTheArchive) {
    const QString first = brismal_tests::updateWriterArchiveName(1);
    const QString second = brismal_tests::updateWriterArchiveName(2);
    const QStringList expected = {
        QStringLiteral("first: ") + first,
        QStringLiteral("full: failed (%1)")
            .arg(platform::toQString(brismal::desktop_texts::downloadFailed)),
        QStringLiteral("after full: .filler ") + first,
        QStringLiteral("freed: ") + second,
        QStringLiteral("after freed: ") + second,
    };
    EXPECT_EQ(testing_stored::fullDiskSteps(QStringLiteral(PELVARO_UPDATE_WRITER), folder()),
              expected);
}

} // namespace
