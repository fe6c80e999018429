#include "brismal/runtime/secure_store.h"

#include "secure_store_fixture.h"
#include "secure_store_writer.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <chrono>
#include <csignal>
#include <random>
#include <thread>

using brismal::RecordCheck;
using testing_support::await;
namespace json = platform::json;
using namespace std::chrono_literals;

namespace {

class SecureStoreKilledMidWrite : public brismal_tests::SecureStoreFixture {
protected:
    // The store's temporary files: a write between its creation and its rename.
    QStringList temporaryFiles() {
        return QDir(storeFolder())
            .entryList({QFileInfo(storeFile()).fileName() + QStringLiteral(".??????")},
                       QDir::Files | QDir::Hidden);
    }
};

// Whether the process has come to a stop (its state in /proc is "T").
bool isStopped(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype end = line.lastIndexOf(')');
    return end >= 0 && line.size() > end + 2 && line[end + 2] == 'T';
}

// Adds the generations the writer reported as written since the last call.
void takeReported(QProcess& writer, std::vector<long long>& generations) {
    while (writer.canReadLine())
        generations.push_back(writer.readLine().trimmed().toLongLong());
}

TEST_F(SecureStoreKilledMidWrite, KeepsTheIdentityAndAWholeValue) {
    const json::object identity{{"serverId", "server-1"},
                                {"privateKey", "c2VjcmV0LWtleS1tYXRlcmlhbC0wMTIzNDU2Nzg5YWI="}};
    await(store().write("brismal_vesk_identity_v2", identity));

    // Large enough that a write (read, seal, write, flush, rename) takes a while to kill into.
    constexpr std::size_t fillSize = 1 << 20;
    constexpr int rounds = 30;
    std::mt19937 random(20261216);
    // One write's duration, measured on the first writer: kills spread over it land in every
    // step of a write, however fast this build runs.
    std::chrono::microseconds cycle{0};
    long long next = 1;
    int killedWithTemporaryFile = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        QProcess writer;
        writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        writer.start(QStringLiteral(PELVARO_SECURE_STORE_WRITER),
                     {storeFolder(), QString::number(next), QString::number(fillSize)});
        ASSERT_TRUE(writer.waitForStarted(5000));
        std::vector<long long> reported;
        const auto reportedAtLeast = [&](std::size_t count) {
            return testing_support::spinUntil(
                [&] {
                    takeReported(writer, reported);
                    return reported.size() >= count;
                },
                5s);
        };
        // Once it has written one value, it is killed somewhere inside one of the next writes.
        ASSERT_TRUE(reportedAtLeast(1));
        if (round == 0) {
            constexpr std::size_t measured = 3;
            const auto start = std::chrono::steady_clock::now();
            ASSERT_TRUE(reportedAtLeast(1 + measured));
            cycle = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start) /
                    measured;
        }
        // Stopped at random moments until one finds the temporary file, it is killed there: on a
        // fast file system or a busy machine a random kill alone may never land between the
        // file's creation and its rename. After a few stops it is killed where it stands.
        std::uniform_int_distribution<long long> delay(0, cycle.count());
        const auto pid = static_cast<pid_t>(writer.processId());
        for (int stop = 0; stop < 40; ++stop) {
            std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
            ASSERT_EQ(::kill(pid, SIGSTOP), 0);
            ASSERT_TRUE(testing_support::spinUntil([&] { return isStopped(pid); }, 30s));
            if (!temporaryFiles().isEmpty())
                break;
            ::kill(pid, SIGCONT);
        }
        writer.kill();
        ASSERT_TRUE(writer.waitForFinished(5000));
        ASSERT_EQ(writer.exitStatus(), QProcess::CrashExit);
        takeReported(writer, reported);
        const long long lastWritten = reported.back();

        const QStringList leftovers = temporaryFiles();
        killedWithTemporaryFile += leftovers.isEmpty() ? 0 : 1;
        for (const QString& name : leftovers)
            QFile::remove(QDir(storeFolder()).filePath(name));

        EXPECT_EQ(await(store().read("brismal_vesk_identity_v2", RecordCheck::strict)), identity);
        const auto value = await(store().read(brismal_tests::writerKey, RecordCheck::strict));
        ASSERT_TRUE(value.has_value());
        const long long generation = value->at("generation").as_int64();
        // The last write it reported, or the one it was killed in just after it landed.
        EXPECT_TRUE(generation == lastWritten || generation == lastWritten + 1) << generation;
        EXPECT_EQ(value->at("fill").as_string(), brismal_tests::writerFill(generation, fillSize));
        ASSERT_TRUE(asideFiles().isEmpty());
        next = generation + 1;
    }
    // The kills did land inside writes, between the temporary file's creation and its rename.
    EXPECT_GT(killedWithTemporaryFile, 0);
}

} // namespace
