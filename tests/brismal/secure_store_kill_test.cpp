#include "brismal/runtime/secure_store.h"

#include "secure_store_fixture.h"
#include "secure_store_writer.h"
#include "testing/stored_writes/killed_writer.h"
#include "testing/stored_writes/private_tmpfs.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

using brismal::RecordCheck;
using testing_support::await;
namespace json = platform::json;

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
