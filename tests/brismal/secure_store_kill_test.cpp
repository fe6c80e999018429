#include "brismal/runtime/secure_store.h"

#include "secure_store_fixture.h"
#include "secure_store_writer.h"
#include "testing/stored_writes/killed_writer.h"
#include "testing/stored_writes/private_tmpfs.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

using brismal::RecordCheck;
using testing_support::await;
namespace json = platform::json;

namespace {

class SecureStoreKilledMidWrite : public brismal_tests::SecureStoreFixture {
protected:
    // The store's temporary files: a write between its creation and its rename.
    QStringList temporaryFiles() {
        return QDir(storeFolder())
            .entryList({QStringLiteral(".") + QFileInfo(storeFile()).fileName() +
                        QStringLiteral(".pelvaro-pending-??????")},
                       QDir::Files | QDir::Hidden);
    }
    // Whether a write holds one of them, as it does from just after its creation to its rename.
    bool aTemporaryFileIsHeld() {
        for (const QString& name : temporaryFiles()) {
            const int file =
                ::open(QFile::encodeName(QDir(storeFolder()).filePath(name)).constData(),
                       O_RDONLY | O_CLOEXEC);
            const bool held = file >= 0 && ::flock(file, LOCK_EX | LOCK_NB) != 0;
            if (file >= 0)
                ::close(file);
            if (held)
                return true;
        }
        return false;
    }
};

TEST_F(SecureStoreKilledMidWrite, KeepsTheIdentityAndAWholeValue) {
    const json::object identity{{"serverId", "server-1"},
                                {"privateKey", "c2VjcmV0LWtleS1tYXRlcmlhbC0wMTIzNDU2Nzg5YWI="}};
    await(store().write("brismal_vesk_identity_v2", identity));

    // Large enough that a write (read, seal, write, flush, rename) takes a while to kill into.
    constexpr std::size_t fillSize = 1 << 20;
    long long next = 1;
    const int killedInside = testing_stored::runKillRounds({
        .program = QStringLiteral(PELVARO_SECURE_STORE_WRITER),
        .arguments =
            [&](int) {
                return QStringList{storeFolder(), QString::number(next), QString::number(fillSize)};
            },
        .inside = [&] { return !temporaryFiles().isEmpty(); },
        .check =
            [&](int, const std::vector<QByteArray>& acknowledged) {
                const long long lastWritten = acknowledged.back().toLongLong();
                // A temporary file left by the kill is never read; the next write makes its own.
                for (const QString& name : temporaryFiles())
                    QFile::remove(QDir(storeFolder()).filePath(name));

                EXPECT_EQ(await(store().read("brismal_vesk_identity_v2", RecordCheck::strict)),
                          identity);
                const auto value =
                    await(store().read(brismal_tests::writerKey, RecordCheck::strict));
                ASSERT_TRUE(value.has_value());
                const long long generation = value->at("generation").as_int64();
                // The last write it reported, or the one it was killed in just after it landed.
                EXPECT_TRUE(generation == lastWritten || generation == lastWritten + 1)
                    << generation;
                EXPECT_EQ(value->at("fill").as_string(),
                          brismal_tests::writerFill(generation, fillSize));
                ASSERT_TRUE(asideFiles().isEmpty());
                next = generation + 1;
            },
    });
    // The kills did land inside writes, between the temporary file's creation and its rename.
    EXPECT_GT(killedInside, 0);
}

// Another process that uses the store without the single-instance claim (another runtime
// folder, say) starts while a write of this one is in flight; its first operation, which
// removes what cut-off writes left, must pass the write by, which then lands.
TEST_F(SecureStoreKilledMidWrite, AStartBesideAWriteInFlightLeavesItToLand) {
    QProcess writer;
    writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    writer.start(QStringLiteral(PELVARO_SECURE_STORE_WRITER),
                 {storeFolder(), QStringLiteral("1"), QString::number(1 << 20)});
    ASSERT_TRUE(writer.waitForStarted(30'000)) << writer.errorString().toStdString();
    long long acknowledged = 0;
    const auto acknowledgedPast = [&](long long generation) {
        testing_support::waitFor([&] {
            while (writer.canReadLine())
                acknowledged = writer.readLine().trimmed().toLongLong();
            return acknowledged > generation || writer.state() == QProcess::NotRunning;
        });
        return acknowledged > generation;
    };
    ASSERT_TRUE(acknowledgedPast(0));
    // The stops are spread over one write's measured duration, to land inside some.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(acknowledgedPast(acknowledged + 3));
    const auto cycle = std::max<long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::steady_clock::now() - start)
                                                   .count() /
                                               3,
                                           1);
    std::mt19937 random(20261218);
    std::uniform_int_distribution<long long> delay(0, cycle);

    constexpr int startsWanted = 5;
    int startsInside = 0;
    for (int stop = 0; stop < 400 && startsInside < startsWanted; ++stop) {
        SCOPED_TRACE(::testing::Message() << "stop " << stop);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        ASSERT_TRUE(testing_stored::stopProcess(writer.processId()));
        const long long before = acknowledged;
        const bool inside = aTemporaryFileIsHeld();
        if (inside) {
            ++startsInside;
            QProcess other;
            other.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            other.start(QStringLiteral(PELVARO_SECURE_STORE_WRITER),
                        {QStringLiteral("--once"), storeFolder(), QStringLiteral("other")});
            ASSERT_TRUE(other.waitForFinished(-1));
            EXPECT_EQ(other.readAllStandardOutput(), QByteArray("written\nkept\n"));
            // The write that was in flight is still there to be finished.
            EXPECT_TRUE(aTemporaryFileIsHeld());
        }
        ::kill(pid_t(writer.processId()), SIGCONT);
        // Each stop inside a write lets that very write finish and be acknowledged.
        ASSERT_TRUE(acknowledgedPast(before + (inside ? 1 : 0)))
            << "the writer ended after " << acknowledged;
    }
    EXPECT_EQ(startsInside, startsWanted);
    writer.kill();
    writer.waitForFinished(30'000);
    const auto value = await(store().read(brismal_tests::writerKey, RecordCheck::strict));
    ASSERT_TRUE(value.has_value());
    EXPECT_GE(value->at("generation").as_int64(), acknowledged);
}

// A write to a full disk fails and leaves the stored value; once there is room the next write
// is kept. The disk is a small tmpfs of the writer's own (testing/stored_writes).
using SecureStoreOnAFullDisk = brismal_tests::SecureStoreFixture;

TEST_F(SecureStoreOnAFullDisk, FailsTheWriteAndKeepsTheStore) {
    const QString secondFill = QString::fromStdString(brismal_tests::writerFill(2, 64 * 1024));
    const QStringList expected = {
        QStringLiteral("first: written"),
        QStringLiteral("full: failed (%1)").arg(QString::fromLocal8Bit(std::strerror(ENOSPC))),
        QStringLiteral(R"(after full: {"generation":1})"),
        QStringLiteral("freed: written"),
        QStringLiteral(R"(after freed: {"generation":2,"fill":"%1"})").arg(secondFill),
        QStringLiteral("names: secure_store.bin"),
    };
    EXPECT_EQ(
        testing_stored::fullDiskSteps(QStringLiteral(PELVARO_SECURE_STORE_WRITER), storeFolder()),
        expected);
}

} // namespace
