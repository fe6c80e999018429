// The finish proves the file on disk against the bytes the phone sent, whatever happened to the
// file between its writes and the finish frame.
#include "tests/tolvane/extensions/uploads/upload_store_fixture.h"

#include "platform/base64.h"
#include "platform/random.h"

#include <QFile>

#include <functional>

namespace upload_test {
namespace {

// Large enough for uploads of several digest blocks.
class LargeUploadStoreTest : public UploadStoreTest {
protected:
    UploadStoreOptions options() const override {
        UploadStoreOptions limits;
        limits.maxOtherBytes = 4 << 20;
        limits.maxTextBytes = 4 << 20;
        return limits;
    }

    // The one upload file on disk.
    QString uploadFile() const {
        const QStringList folders = uploadFolders();
        if (folders.size() != 1)
            return {};
        const QDir folder(QDir(uploadsFolder()).filePath(folders.front()));
        const QStringList files = folder.entryList(QDir::Files);
        return files.size() == 1 ? folder.filePath(files.front()) : QString();
    }
};

QByteArray largePng(qsizetype size) {
    return pngBytes.left(8) +
           QByteArray::fromStdString(platform::randomBytes(std::size_t(size - 8)));
}

struct FinishCase {
    const char* name;
    // Done to the file after its last data frame; nothing for an upload left alone.
    std::function<void(QFile&)> change;
    std::string code;
};

TEST_F(LargeUploadStoreTest, AFileChangedBetweenItsLastFrameAndTheFinishIsRefused) {
    const qsizetype size = (5 << 20) / 2;
    const auto overwriteAt = [](qint64 offset) {
        return [offset](QFile& file) {
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            file.seek(offset);
            const char old = file.read(1).at(0);
            file.seek(offset);
            file.write(QByteArray(1, char(old ^ 0x20)));
            file.close();
        };
    };
    const std::vector<FinishCase> cases = {
        {"left alone", nullptr, "ok"},
        {"a byte changed in the second block", overwriteAt((1 << 20) + 17), "attachment_changed"},
        {"the last byte changed", overwriteAt(size - 1), "attachment_changed"},
        {"one byte cut off", [size](QFile& file) { ASSERT_TRUE(file.resize(size - 1)); },
         "attachment_incomplete"},
        {"one byte more", [size](QFile& file) { ASSERT_TRUE(file.resize(size + 1)); },
         "image_too_large"},
    };
    int request = 0;
    for (const auto& [name, change, code] : cases) {
        SCOPED_TRACE(name);
        const QByteArray bytes = largePng(size);
        auto upload = file("r" + std::to_string(++request), "big.png", "image/png", bytes);
        await(begin(upload));
        EXPECT_FALSE(start(upload));
        for (std::int64_t offset = 0; offset < upload.size; offset += upload.frameBytes)
            EXPECT_FALSE(data(upload.requestId, upload.read(offset, upload.frameBytes)));
        if (change) {
            QFile written(uploadFile());
            change(written);
        }
        const auto reply = finish(upload.requestId);
        ASSERT_TRUE(reply);
        if (code == "ok") {
            ASSERT_TRUE(reply->at("file").is_object());
            const json::object descriptor = reply->at("file").as_object();
            EXPECT_EQ(codeOf(m_store->validateAttachments("phone", {descriptor})), "ok");
            await(m_store->release("phone", {descriptor}));
            continue;
        }
        EXPECT_EQ(errorOf(reply), code);
        EXPECT_TRUE(reply->at("file").is_null()) << "no descriptor goes out";
        EXPECT_EQ(m_store->openUploads(), 0u);
        EXPECT_EQ(m_store->storedFiles(), 0u);
        EXPECT_TRUE(uploadFolders().isEmpty()) << "the refused file is deleted";
    }
}

// The digest a send proves the file against is the digest of what the phone sent, taken as the
// frames were written.
TEST_F(LargeUploadStoreTest, TheSendProvesTheFileAgainstThePhonesBytes) {
    const QByteArray bytes = largePng(3 << 20);
    const json::object descriptor = uploaded(file("r", "big.png", "image/png", bytes));
    const json::array expanded = await(m_store->validateAttachments("phone", {descriptor}));
    ASSERT_EQ(expanded.size(), 1u);
    EXPECT_EQ(expanded[0].at("imageUrl"),
              json::value("data:image/png;base64," + platform::base64Encode(toStd(bytes))));

    // The bytes are random: a byte written over must differ from the one it replaces.
    QFile stored(uploadFile());
    ASSERT_TRUE(stored.open(QIODevice::ReadWrite));
    stored.seek(2 << 20);
    const char old = stored.read(1).at(0);
    stored.seek(2 << 20);
    stored.write(QByteArray(1, char(old ^ 0x20)));
    stored.close();
    EXPECT_EQ(codeOf(m_store->validateAttachments("phone", {descriptor})), "attachment_changed");
}

// The finish re-reads a file in blocks, yet judges a text by all of it: a character cut by a
// block's edge is whole again, and a NUL or a broken byte far past the first block is found.
TEST_F(LargeUploadStoreTest, AReReadTextIsJudgedWholeAcrossItsBlocks) {
    // "é" is two bytes; 1 MiB is odd after one "a", so characters straddle every block edge.
    QByteArray text = "a";
    while (text.size() < (5 << 20) / 2)
        text += "\xc3\xa9";
    struct TextCase {
        const char* name;
        qsizetype at;
        const char* replacement;
        std::string code;
    };
    const std::vector<TextCase> cases = {
        {"whole characters", 0, nullptr, "ok"},
        {"a NUL in the third block", (2 << 20) + 11, "\0\0", "attachment_type_mismatch"},
        {"a character broken at the first block's edge", (1 << 20) - 1, "\xc3\x41",
         "attachment_type_mismatch"},
    };
    int request = 0;
    for (const auto& [name, at, replacement, code] : cases) {
        SCOPED_TRACE(name);
        QByteArray bytes = text;
        if (replacement)
            bytes.replace(at, 2, QByteArray(replacement, 2));
        const json::object reply =
            upload(file("t" + std::to_string(++request), "long.txt", "text/plain", bytes));
        if (code == "ok") {
            ASSERT_TRUE(reply.at("file").is_object());
            const json::object descriptor = reply.at("file").as_object();
            const json::array expanded = await(m_store->validateAttachments("phone", {descriptor}));
            ASSERT_EQ(expanded.size(), 1u);
            EXPECT_EQ(expanded[0].at("text"), json::value(toStd(bytes)));
            await(m_store->release("phone", {descriptor}));
            continue;
        }
        EXPECT_EQ(errorOf(reply), code);
        EXPECT_TRUE(uploadFolders().isEmpty()) << "the refused file is deleted";
    }
}

} // namespace
} // namespace upload_test
