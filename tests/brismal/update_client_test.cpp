#include "brismal/updates/update_client.h"

#include "platform/hashes.h"
#include "platform/json.h"
#include "testing/test_main/await.h"
#include "testing/test_tls/test_tls.h"
#include "testing/update_service/update_service_standin.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using brismal::DesktopRelease;
using brismal::DesktopUpdateClient;
using brismal::DesktopUpdateClientOptions;
using brismal::UpdateFormatError;
using brismal::UpdateWebError;
using testing_support::await;
using testing_update_service::ArchiveMode;
using testing_update_service::ManifestMode;
using testing_update_service::UpdateServiceStandIn;
using namespace std::chrono_literals;

namespace {

// Made at the first call and then kept, so the tests in this program share one set of
// certificates, and a client trusts what the service shows.
testing_tls::TestTls& tls() {
    static testing_tls::TestTls made;
    return made;
}

QByteArray archiveBytes(qsizetype size) {
    // The bytes start out undefined, so the loop has to set each of them. The content depends on
    // the position alone and is the same in every run, while its digest still notices moved
    // blocks.
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131) ^ (i >> 7));
    return bytes;
}

// The text of the failure a task ends with, and "none" when it succeeds.
template <typename T> std::string failureOf(QCoro::Task<T> task) {
    // A test compares the exact text, so "none" stands for success and must not be the text of a
    // failure.
    try {
        await(std::move(task));
    } catch (const std::exception& error) {
        return error.what();
    }
    return "none";
}

// The same for a shared future, which can be watched while it runs and awaited afterwards.
template <typename T> std::string failureOf(platform::Future<T> future) {
    try {
        await(future);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "none";
}

class UpdateClientTest : public ::testing::Test {
protected:
    // The body runs after the members are built, so the client exists before the release is
    // published; it learns of the release when it checks.
    UpdateClientTest() {
        service.publish({.versionName = "2.2.0",
                         .versionCode = 2026120101,
                         .notes = "修复了若干问题",
                         .archive = archiveBytes(300 * 1024)});
    }

    DesktopUpdateClientOptions options() const {
        // At 16 KiB a piece the 300 KiB archive takes 19 pieces, 18 full ones and one of 12 KiB,
        // so progress and stalls can be seen midway. The connect timeout keeps its default.
        return {
            .endpoints = service.endpoints(),
            .files = {.host = UpdateServiceStandIn::host(), .port = service.port()},
            .tls = tls().trusting(),
            .manifestTimeout = 10s,
            .archiveHeadTimeout = 10s,
            .archivePieceTimeout = 10s,
            .pieceBytes = 16 * 1024,
        };
    }

    DesktopRelease check() { return await(client->check()); }

    QString folder() const { return dir.filePath(QStringLiteral("updates")); }
    QString archivePath() const {
        // The name is put together from the version name and code published in the constructor;
        // changing those means changing this too.
        return QDir(folder()).filePath(QStringLiteral("Pelvaro-windows-2.2.0-2026120101.zip"));
    }
    QString partialPath() const { return archivePath() + QStringLiteral(".partial"); }

    QByteArray readArchive() const {
        QFile file(archivePath());
        // A file that cannot be opened reads as empty, which never equals the published archive,
        // so the comparison fails rather than the helper.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    int archiveRequests() const { return service.requestsFor(service.archivePath()); }

    UpdateServiceStandIn service{tls().server(true)};
    // Declared after the service because options() reads the service's address, and members are
    // built in the order of their declaration. For the same reason the client is destroyed before
    // the service.
    std::unique_ptr<DesktopUpdateClient> client = std::make_unique<DesktopUpdateClient>(options());
    QTemporaryDir dir;
};

} // namespace

TEST_F(UpdateClientTest, CheckReadsThePublishedReleaseWithoutACachedAnswer) {
    const DesktopRelease release = check();
    EXPECT_EQ(release.versionName, "2.2.0");
    EXPECT_EQ(release.versionCode, 2026120101);
    EXPECT_EQ(release.bytes, 300 * 1024);
    EXPECT_EQ(release.sha256, service.archiveDigest());
    EXPECT_EQ(release.notes, "修复了若干问题");
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].path.toStdString(), "/updates/v1/desktop/windows");
    // Asks caches on the way to confirm with the service before answering, so a new release is not
    // hidden by an old manifest.
    EXPECT_EQ(service.requests()[0].header("cache-control"), "no-cache");
}

TEST_F(UpdateClientTest, ManifestAnswersAreHeldToTheirLimits) {
    struct Case {
        ManifestMode mode;
        std::string expected;
    };
    // The body at exactly the limit has to pass, which pins the limit as inclusive; the one over
    // it is refused.
    const std::vector<Case> cases = {
        {ManifestMode::unavailable, "Update service unavailable"},
        {ManifestMode::exactLimit, "none"},
        {ManifestMode::overLimit, "Release too large"},
        // A chunk that cannot fit is refused by its size, which is never added to.
        {ManifestMode::hugeChunk, "Release too large"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.expected);
        service.setManifestMode(item.mode);
        EXPECT_EQ(failureOf(client->check()), item.expected);
    }
    // The mode has to be reset first: the last case left the service sending a chunk that is
    // refused before any manifest is parsed.
    service.setManifestMode(ManifestMode::normal);
    service.setManifestBody(R"({"schemaVersion":1,"platform":"windows","arch":"arm64"})");
    EXPECT_EQ(failureOf(client->check()), "Invalid release platform");
    service.setManifestBody("not json");
    // A body that is no JSON comes out as a parse error, not as a web error, so callers have to
    // expect both kinds.
    EXPECT_THROW(check(), platform::JsonParseError);
}

TEST_F(UpdateClientTest, AnAcceptanceHomeChecksOverPlainHttpToItsLoopbackService) {
    UpdateServiceStandIn plain(std::nullopt);
    plain.publish(service.release());
    DesktopUpdateClientOptions acceptance = options();
    acceptance.endpoints = plain.endpoints(dir.path());
    // The files' address is set apart from the endpoints, so it has to follow to the plain service
    // as well.
    acceptance.files.port = plain.port();
    // Guards the test itself: if these endpoints used TLS, the check below would prove nothing
    // about plain HTTP.
    ASSERT_FALSE(acceptance.endpoints->usesTls());
    client = std::make_unique<DesktopUpdateClient>(acceptance);
    EXPECT_EQ(check().sha256, plain.archiveDigest());
    ASSERT_EQ(plain.requests().size(), 1u);
    EXPECT_EQ(plain.requests()[0].header("cache-control"), "no-cache");

    // Everywhere else the same service is spoken to over TLS only, which a plain one cannot
    // answer.
    acceptance.endpoints = marquell::ServiceEndpoints::secure({.host = "127.0.0.1"}, plain.port());
    client = std::make_unique<DesktopUpdateClient>(acceptance);
    EXPECT_THROW(check(), UpdateWebError);
    // Still the one request from before: the handshake failed, so nothing of the second check
    // reached the service as HTTP.
    EXPECT_EQ(plain.requests().size(), 1u);
}

TEST_F(UpdateClientTest, AManifestThatStallsTimesOut) {
    DesktopUpdateClientOptions quick = options();
    quick.manifestTimeout = 200ms;
    client = std::make_unique<DesktopUpdateClient>(quick);
    service.setManifestMode(ManifestMode::stall);
    EXPECT_THROW(check(), UpdateWebError);
}

TEST_F(UpdateClientTest, AServiceWhoseCertificateNamesAnotherHostIsRefused) {
    // Its certificate comes from the same trusted set and differs in the host it names, so the
    // refusal can only be about the name.
    UpdateServiceStandIn impostor(tls().server(false));
    DesktopUpdateClientOptions pointed = options();
    pointed.endpoints = impostor.endpoints();
    client = std::make_unique<DesktopUpdateClient>(pointed);
    EXPECT_THROW(check(), UpdateWebError);
}

TEST_F(UpdateClientTest, AServerThatNeverCompletesTheConnectionTimesOut) {
    // The TCP connection can be established, but nothing answers the TLS handshake. The connect
    // timeout therefore has to cover the handshake too.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    DesktopUpdateClientOptions pointed = options();
    pointed.endpoints =
        marquell::ServiceEndpoints::secure({.host = "127.0.0.1"}, silent.serverPort());
    pointed.connectTimeout = 200ms;
    // Kept long, so that the text below can only come from the 200 ms for connecting.
    pointed.manifestTimeout = 10s;
    client = std::make_unique<DesktopUpdateClient>(pointed);
    EXPECT_EQ(failureOf(client->check()), "Connection timed out");
}

TEST_F(UpdateClientTest, DownloadStreamsTheArchiveIntoPlaceReportingProgress) {
    const DesktopRelease release = check();
    std::vector<double> reports;
    const QString archive = await(
        client->download(release, folder(), [&](double fraction) { reports.push_back(fraction); }));
    EXPECT_EQ(archive, archivePath());
    EXPECT_EQ(readArchive(), service.release().archive);
    EXPECT_FALSE(QFile::exists(partialPath()));
    // At least two reports are needed for the comparison below to mean anything; one report at the
    // end would not be progress.
    ASSERT_GE(reports.size(), 2u);
    // Strictly rising: a repeated value fails as well as a falling one.
    for (std::size_t i = 1; i < reports.size(); ++i)
        EXPECT_GT(reports[i], reports[i - 1]);
    EXPECT_DOUBLE_EQ(reports.back(), 1.0);
    EXPECT_TRUE(await(DesktopUpdateClient::verified(archive, release)));
}

// What stands at the partial file's name, a link to a file elsewhere or one to nowhere, is
// replaced by the download's own file, never written through.
TEST_F(UpdateClientTest, ALinkAtThePartialNameIsNeverWrittenThrough) {
    const DesktopRelease release = check();
    // The link has to stand before the download starts, so the test makes the folder itself.
    ASSERT_TRUE(QDir().mkpath(folder()));
    const QString outside = dir.filePath(QStringLiteral("outside"));
    for (const bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "a link to a file" : "a link to nowhere");
        // The first pass leaves a valid archive here. A second download would keep it without
        // writing a partial file, and the link to nowhere would go untested.
        QFile::remove(archivePath());
        QFile::remove(outside);
        if (existing) {
            QFile file(outside);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("the user's own");
        }
        ASSERT_TRUE(QFile::link(outside, partialPath()));
        EXPECT_EQ(await(client->download(release, folder(), {})), archivePath());
        EXPECT_EQ(readArchive(), service.release().archive);
        EXPECT_FALSE(QFileInfo(archivePath()).isSymLink());
        // exists() follows a link, so one pointing to nowhere looks like a missing file;
        // isSymLink() catches that case.
        EXPECT_FALSE(QFileInfo::exists(partialPath()) || QFileInfo(partialPath()).isSymLink());
        QFile file(outside);
        if (existing) {
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), "the user's own");
        } else {
            // Writing through the link to nowhere would have created this file.
            EXPECT_FALSE(file.exists());
        }
    }
}

TEST_F(UpdateClientTest, ArchiveAnswersThatBreakTheReleaseLeaveNoFiles) {
    const DesktopRelease release = check();
    struct Case {
        ArchiveMode mode;
        std::string expected;
    };
    // A body one byte too long is caught by its size, while one that ends a byte early is noticed
    // only by its digest. An answer whose declared length is wrong counts as no download at all.
    const std::vector<Case> cases = {
        {ArchiveMode::unavailable, "Download unavailable"},
        {ArchiveMode::wrongLength, "Download unavailable"},
        {ArchiveMode::oneByteTooMany, "Size mismatch"},
        {ArchiveMode::oneByteTooFew, "Digest mismatch"},
        {ArchiveMode::hugeChunk, "Size mismatch"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.expected);
        service.setArchiveMode(item.mode);
        EXPECT_EQ(failureOf(client->download(release, folder(), {})), item.expected);
        EXPECT_FALSE(QFile::exists(partialPath()));
        // The final name must stay free as well, or a later start could take a broken archive for
        // a finished one.
        EXPECT_FALSE(QFile::exists(archivePath()));
    }
}

TEST_F(UpdateClientTest, AnArchiveWithoutAContentLengthIsAccepted) {
    const DesktopRelease release = check();
    // Without a declared length the size and digest of the received bytes are what decides.
    service.setArchiveMode(ArchiveMode::missingLength);
    EXPECT_EQ(await(client->download(release, folder(), {})), archivePath());
    EXPECT_EQ(readArchive(), service.release().archive);
}

TEST_F(UpdateClientTest, AnArchiveThatStallsMidwayTimesOutAndLeavesNoPartialFile) {
    DesktopUpdateClientOptions quick = options();
    // Limits the wait for a single piece, not the whole download, so a slow but steady transfer is
    // not cut off by it.
    quick.archivePieceTimeout = 1s;
    client = std::make_unique<DesktopUpdateClient>(quick);
    const DesktopRelease release = check();
    service.setArchiveMode(ArchiveMode::stall);
    double last = 0;
    EXPECT_EQ(
        failureOf(client->download(release, folder(), [&](double fraction) { last = fraction; })),
        "The transfer stalled");
    // Some of the archive arrived before the stall, so there was a partial file to clean up.
    EXPECT_GT(last, 0.0);
    EXPECT_LT(last, 1.0);
    EXPECT_FALSE(QFile::exists(partialPath()));
}

TEST_F(UpdateClientTest, CloseCancelsARunningDownloadAndLaterRequests) {
    const DesktopRelease release = check();
    service.setArchiveMode(ArchiveMode::stall);
    // Shared, so the test can ask whether it is done and still await its failure later.
    auto downloading = platform::share(client->download(release, folder(), {}));
    // The partial file shows that the download is under way; closing earlier would test a request
    // that had not got that far.
    ASSERT_TRUE(testing_support::spinUntil([&] { return QFile::exists(partialPath()); }));
    client->close();
    // The 2 s are well below the 10 s allowed for a piece, so the end must come from close() and
    // not from the stall's timeout.
    ASSERT_TRUE(testing_support::spinUntil([&] { return downloading.isDone(); }, 2s));
    EXPECT_EQ(failureOf(downloading), "Download cancelled");
    EXPECT_FALSE(QFile::exists(partialPath()));
    // A closed client stays closed: a new check fails at its call instead of opening a connection
    // again.
    EXPECT_THROW(check(), UpdateWebError);
}

TEST_F(UpdateClientTest, AnArchiveAlreadyThereIsKeptWhenItVerifiesAndReplacedWhenNot) {
    const DesktopRelease release = check();
    await(client->download(release, folder(), {}));
    ASSERT_EQ(archiveRequests(), 1);
    EXPECT_EQ(await(client->download(release, folder(), {})), archivePath());
    // No second request: the file in place matched the release, so the download returned its path
    // straight away.
    EXPECT_EQ(archiveRequests(), 1);

    QFile tampered(archivePath());
    ASSERT_TRUE(tampered.open(QIODevice::ReadWrite));
    tampered.seek(10);
    // Byte 10 of the archive is 30 and "X" is 88, so the content really changes while the length
    // stays. Only the digest can tell.
    tampered.write("X");
    tampered.close();
    EXPECT_EQ(await(client->download(release, folder(), {})), archivePath());
    EXPECT_EQ(archiveRequests(), 2);
    EXPECT_EQ(readArchive(), service.release().archive);
}

TEST_F(UpdateClientTest, VerifiedChecksLengthAndDigestAndFailsOnAMissingFile) {
    DesktopRelease release;
    const QByteArray bytes = "the archive";
    release.bytes = bytes.size();
    release.sha256 = platform::sha256Hex(bytes.toStdString());
    const QString path = dir.filePath(QStringLiteral("a.zip"));
    // A missing file is an error and not a plain false, so a caller can tell "not there" from
    // "there but wrong".
    EXPECT_THROW(await(DesktopUpdateClient::verified(path, release)), std::runtime_error);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    EXPECT_TRUE(await(DesktopUpdateClient::verified(path, release)));
    DesktopRelease longer = release;
    // The file has 11 bytes and the release now says 12, with the digest still right, so the
    // length is checked in its own right.
    longer.bytes += 1;
    EXPECT_FALSE(await(DesktopUpdateClient::verified(path, longer)));
    DesktopRelease otherDigest = release;
    // As long as a real SHA-256 in hex, and the length of the file still matches, so the digest
    // alone decides here.
    otherDigest.sha256 = std::string(64, '0');
    EXPECT_FALSE(await(DesktopUpdateClient::verified(path, otherDigest)));
}
