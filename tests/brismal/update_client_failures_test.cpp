// The update service and the update-files storage failing in each of the ways a service fails:
// a check and a download still end, within the bound that applies, with a web error, and a
// download leaves no partial file behind.
#include "brismal/updates/update_client.h"

#include "platform/async/timing.h"
#include "platform/json.h"
#include "testing/http_faults/failing_http_server.h"
#include "testing/test_main/await.h"
#include "testing/test_tls/test_tls.h"
#include "testing/update_service/update_service_standin.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using brismal::DesktopRelease;
using brismal::DesktopUpdateClient;
using brismal::DesktopUpdateClientOptions;
using brismal::UpdateWebError;
using testing_http::FailingHttpServer;
using testing_http::Failure;
using testing_http::FailureMode;
using testing_support::await;
using testing_update_service::UpdateServiceStandIn;
using namespace std::chrono_literals;

namespace {

// The certificates are the suite's own, so the service and the client's trust come from the same
// set.
const testing_tls::TestTls& tls() {
    return testing_tls::suiteTls();
}

struct Case {
    FailureMode mode;
    // The client's bounds in the case: a stall must last them out; every other failure ends
    // without them, so they are far above what the test waits.
    std::chrono::milliseconds bound;
    // When true, ending early is a failure of the test as well: the client must have waited for
    // its bound, not given up for another reason.
    bool endsAtTheBound;
};

// The answers' heads are about 100 bytes long: 160 bytes in is in the body.
std::vector<Case> failureCases() {
    // 120 s is twice the 60 s that webFailureOf() waits, so a client that ended such a failure
    // only at its bound would not pass. The stalls get 1.5 s to keep the suite quick.
    return {
        {FailureMode::refuse(), 120s, false},
        {FailureMode::resetAfter(0), 120s, false},
        {FailureMode::resetAfter(12), 120s, false},
        {FailureMode::resetAfter(160), 120s, false},
        {FailureMode::stallBeforeStatus(), 1500ms, true},
        {FailureMode::stallMidBody(), 1500ms, true},
        {FailureMode::drip(), 1500ms, true},
        {FailureMode::headersWithoutEnd(), 120s, false},
        {FailureMode::wrongName(tls().server(false)), 120s, false},
    };
}

// One bound is used for each step, so a case need not know in which step its failure strikes:
// connecting, the manifest, the archive's head or a piece of it.
DesktopUpdateClientOptions boundedBy(const UpdateServiceStandIn& service,
                                     std::chrono::milliseconds bound) {
    return {
        .endpoints = service.endpoints(),
        .files = {.host = UpdateServiceStandIn::host(), .port = service.port()},
        .tls = tls().trusting(),
        .connectTimeout = bound,
        .manifestTimeout = bound,
        .archiveHeadTimeout = bound,
        .archivePieceTimeout = bound,
        .pieceBytes = 16 * 1024,
    };
}

// The kind and text of the failure a task ends with, "none" when it succeeds.
template <typename T> std::string webFailureOf(QCoro::Task<T> task) {
    // The prefix records which handler caught the exception, so a test can ask for a web error
    // without fixing its text, and an unexpected kind shows up in the message.
    try {
        await(std::move(task), 60s);
    } catch (const UpdateWebError& error) {
        return std::string("web error: ") + error.what();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "none";
}

void expectEndedAsItShould(const Case& c, const FailingHttpServer& failing,
                           const platform::Stopwatch& watch, const std::string& failure) {
    if (c.endsAtTheBound) {
        // The 100 ms are slack for coarse timers: with a bound of 1500 ms, an end after 1400 ms is
        // accepted.
        EXPECT_GE(watch.elapsed(), c.bound - 100ms) << "ended before its bound: " << failure;
    }
    if (c.mode.failure == Failure::wrongName) {
        // The name is checked during the TLS handshake, before any HTTP is sent, so even one
        // request would mean that the check came too late.
        EXPECT_EQ(failing.requests(), 0) << "nothing is asked of a server of another name";
    }
    if (c.mode.failure == Failure::headersWithoutEnd) {
        // Staying below the server's own maximum shows that the client stopped reading, and not
        // that the server ran out of headers.
        EXPECT_LT(failing.bytesSent(), FailingHttpServer::maxEndlessHeaderBytes);
        // The server may notice the closed connection a little after the client's task has ended,
        // hence the wait.
        EXPECT_TRUE(testing_support::spinUntil([&] { return failing.endedByClient() == 1; }))
            << "the connection is let go at the head's bound";
    }
}

QByteArray archiveBytes(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    // The shifted part keeps blocks from looking alike: byte 0 is 0, but byte 256 is 2, where the
    // product alone would give 0 again. A piece lost, repeated or put in the wrong place next to
    // its neighbour therefore changes the content.
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131) ^ (i >> 7));
    return bytes;
}

} // namespace

TEST(UpdateClientFailuresTest, ACheckThatFailsIsAWebErrorWithinItsBound) {
    UpdateServiceStandIn service(tls().server(true));
    for (const Case& c : failureCases()) {
        SCOPED_TRACE(c.mode.name());
        service.fail(c.mode);
        // A new client for each case, built after the failure is set, so it takes the service's
        // present address and carries no connection over from the case before.
        DesktopUpdateClient client(boundedBy(service, c.bound));
        const platform::Stopwatch watch;
        const std::string failure = webFailureOf(client.check());
        EXPECT_TRUE(failure.starts_with("web error: ")) << failure;
        expectEndedAsItShould(c, *service.failing(), watch, failure);
        service.recover();
    }
}

TEST(UpdateClientFailuresTest, ADownloadThatFailsIsAWebErrorWithinItsBoundAndLeavesNoFile) {
    UpdateServiceStandIn service(tls().server(true));
    // Sixteen pieces of 16 KiB, so a failure 160 bytes into the answer strikes while most of the
    // archive is still to come.
    service.publish({.archive = archiveBytes(256 * 1024)});
    for (const Case& c : failureCases()) {
        SCOPED_TRACE(c.mode.name());
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        service.fail(c.mode);
        const DesktopRelease release =
            DesktopRelease::parse(platform::parseJson(service.manifest().toStdString()),
                                  {.host = UpdateServiceStandIn::host(), .port = service.port()});
        DesktopUpdateClient client(boundedBy(service, c.bound));
        const platform::Stopwatch watch;
        const std::string failure = webFailureOf(client.download(release, dir.path(), {}));
        EXPECT_TRUE(failure.starts_with("web error: ")) << failure;
        expectEndedAsItShould(c, *service.failing(), watch, failure);
        // Hidden entries are listed too, so a temporary file with a leading dot would not go
        // unnoticed. The folder is new for each case, so anything in it comes from this download.
        EXPECT_TRUE(
            QDir(dir.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            << "no partial file and no archive";
        service.recover();
    }
}

// Interim answers have a 1xx status and may precede the real one. Taking the first of them as the
// result would fail both the check and the download.
TEST(UpdateClientFailuresTest, InterimAnswersBeforeTheFinalOneArePassedOver) {
    UpdateServiceStandIn service(tls().server(true));
    const QByteArray archive = archiveBytes(64 * 1024);
    service.publish({.archive = archive});
    service.fail(FailureMode::interimAnswersFirst());
    // The client's bounds lie past the suite's step limit: only the answers decide.
    DesktopUpdateClient client(boundedBy(service, 2 * testing_support::stepLimit));
    const DesktopRelease release = await(client.check());
    EXPECT_EQ(release.versionName, "2.2.0");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile downloaded(await(client.download(release, dir.path(), {})));
    ASSERT_TRUE(downloaded.open(QIODevice::ReadOnly));
    EXPECT_EQ(downloaded.readAll(), archive);
}
