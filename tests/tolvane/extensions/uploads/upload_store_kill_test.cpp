#include "tests/tolvane/extensions/uploads/upload_writer.h"

#include "testing/phone/phone_sim.h"
#include "testing/stored_writes/killed_writer.h"
#include "testing/stored_writes/private_tmpfs.h"
#include "testing/test_main/await.h"
#include "tolvane/extensions/uploads/upload_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace upload_test {
namespace {

using testing_support::await;
using tolvane::extensions::uploads::UploadStore;
namespace json = platform::json;

class UploadsFolderUnderFaults : public ::testing::Test {
protected:
    QString dataFolder() const { return m_dir.filePath(QStringLiteral("data")); }
    QString uploadsFolder() const { return QDir(dataFolder()).filePath(QStringLiteral("uploads")); }
    QStringList uploadFolders() const {
        return QDir(uploadsFolder())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // Whether an upload is under way on disk: a folder without its file, or a file not yet whole.
    bool uploadUnderWay(qsizetype size) const {
        for (const QString& name : uploadFolders()) {
            const QDir folder(QDir(uploadsFolder()).filePath(name));
            const QFileInfoList files = folder.entryInfoList(QDir::Files);
            if (files.isEmpty() || files.front().size() < size)
                return true;
        }
        return false;
    }

    // One whole upload through a store of its own, as a phone sends it; gives its descriptor.
    static json::object uploadThrough(UploadStore& store, const QByteArray& bytes) {
        auto phone = testing_phone::uploadOf("after.png", "image/png", bytes);
        phone.requestId = "after";
        await(store.begin(phone.requestId, testing_phone::uploadBeginMembers(phone), writerClient));
        for (const QByteArray& frame :
             {testing_phone::uploadStartFrame(phone.requestId, testing_phone::uploadHeader(phone)),
              testing_phone::uploadDataFrame(phone.requestId, bytes),
              testing_phone::uploadFinishFrame(phone.requestId)}) {
            const auto answer = await(store.handleBinary(frame.toStdString(), writerClient));
            if (answer)
                return answer->at("file").as_object();
        }
        return {};
    }

    QTemporaryDir m_dir;
};

TEST_F(UploadsFolderUnderFaults, KilledUploadsKeepTheFinishedFilesAndTheStoreOpensAgain) {
    // Large enough that an upload, frame by frame, takes a while to kill into.
    constexpr qsizetype size = 1024 * 1024;
    std::int64_t next = 1;
    const QByteArray after = writerImage(0, 200);
    const int killedInside = testing_stored::runKillRounds({
        .program = QStringLiteral(PELVARO_UPLOAD_WRITER),
        .arguments =
            [&](int) {
                return QStringList{dataFolder(), QString::number(next), QString::number(size)};
            },
        .inside = [&] { return uploadUnderWay(size); },
        .check =
            [&](int, const std::vector<QByteArray>& acknowledged) {
                // Every finished upload's file is whole where its descriptor said.
                for (const QByteArray& line : acknowledged) {
                    const QList<QByteArray> fields = line.split(' ');
                    ASSERT_EQ(fields.size(), 2) << line.toStdString();
                    const std::int64_t generation = fields[0].toLongLong();
                    QFile file(QString::fromUtf8(fields[1]));
                    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << line.toStdString();
                    EXPECT_TRUE(file.readAll() == writerImage(generation, size)) << generation;
                    next = generation + 1;
                }
                // The store opens the folder again: what the killed run left, half-written
                // uploads included, is deleted, and a new upload is whole.
                auto store = UploadStore::create(dataFolder());
                const json::object descriptor = uploadThrough(*store, after);
                EXPECT_EQ(descriptor.at("size"), after.size());
                EXPECT_EQ(store->storedFiles(), 1u);
                EXPECT_EQ(uploadFolders(), QStringList{QString::fromStdString(
                                               std::string(descriptor.at("id").as_string()))});
                QFile file(QString::fromStdString(std::string(descriptor.at("path").as_string())));
                ASSERT_TRUE(file.open(QIODevice::ReadOnly));
                EXPECT_TRUE(file.readAll() == after);
                await(store->close());
            },
        .rounds = 20,
    });
    EXPECT_GT(killedInside, 0);
}

// An upload onto a full disk is answered with the write's failure and leaves nothing of itself;
// the finished upload stays whole, and once there is room the upload succeeds. The disk is a
// small tmpfs of the writer's own (testing/stored_writes).
TEST_F(UploadsFolderUnderFaults, AFullDiskFailsTheUploadAndKeepsTheFinishedOne) {
    const QStringList expected = {
        QStringLiteral("first: finished"),
        QStringLiteral("full: attachment_write_failed"),
        QStringLiteral("after full: image-1.png; first whole"),
        QStringLiteral("freed: finished"),
        QStringLiteral("after freed: image-1.png image-2.png; first whole"),
    };
    EXPECT_EQ(testing_stored::fullDiskSteps(QStringLiteral(PELVARO_UPLOAD_WRITER), dataFolder()),
              expected);
}

} // namespace
} // namespace upload_test
