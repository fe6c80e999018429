// What the first begin finds in the uploads folder.
#include "tests/tolvane/extensions/uploads/upload_store_fixture.h"

#include "tolvane/extensions/files/new_uuid.h"

#include <QFile>

namespace upload_test {
namespace {

// Limits small enough to pass with a few folders: three leftovers are within the entry bound but
// above the upload bound, and four are above both.
class UploadFolderTest : public UploadStoreTest {
protected:
    UploadStoreOptions options() const override {
        UploadStoreOptions small;
        small.maxUploads = 2;
        small.maxFolderEntries = 3;
        return small;
    }

    // What an earlier run left: a finished upload's folder and file.
    QString leaveUpload(const QByteArray& bytes = pngBytes) {
        // Written straight to disk, so the store has no record of it. The name must be the prefix
        // and a UUID, or the store would take the folder for something foreign.
        const QString folder =
            QDir(uploadsFolder())
                .filePath(QStringLiteral("upload_") + tolvane::extensions::files::newUuid());
        EXPECT_TRUE(QDir().mkpath(folder));
        QFile stored(QDir(folder).filePath(QStringLiteral("a.png")));
        EXPECT_TRUE(stored.open(QIODevice::WriteOnly));
        stored.write(bytes);
        return folder;
    }

    // The first begin is what makes the store look into its folder, so the leftovers must be in
    // place before this call.
    std::string firstBegin() { return codeOf(begin(file("r", "a.png", "image/png", pngBytes))); }
};

TEST_F(UploadFolderTest, UploadsAnEarlierRunLeftAreDeletedInsteadOfFillingTheStore) {
    leaveUpload();
    leaveUpload();
    leaveUpload();
    EXPECT_EQ(firstBegin(), "ok") << "three stale uploads would fill a store of two for good";
    // Zero and not one, because the begin that just succeeded makes no folder of its own.
    EXPECT_EQ(uploadFolders().size(), 0);
    EXPECT_EQ(m_store->storedFiles(), 0u);
    EXPECT_EQ(m_store->storedBytes(), 0);
}

// Each case spoils the folder in one way and gets a store of its own, because a store keeps the
// outcome of its first look.
TEST_F(UploadFolderTest, AFolderThatHoldsAnythingElseFailsEveryBegin) {
    struct Case {
        const char* name;
        std::function<void(const QString& uploads)> make;
    };
    const std::vector<Case> cases{
        {"a stray file",
         [](const QString& uploads) {
             // Opening for writing is enough to create the file; it stays empty.
             QFile stray(QDir(uploads).filePath(QStringLiteral("notes.txt")));
             ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
         }},
        {"a folder not named like an upload's",
         [](const QString& uploads) {
             // The prefix is right but no UUID follows it.
             ASSERT_TRUE(QDir(uploads).mkdir(QStringLiteral("upload_x")));
         }},
        {"an upload folder with a folder inside",
         [this](const QString&) {
             // Name and file are those of a real upload; only the inner folder is foreign.
             ASSERT_TRUE(QDir(leaveUpload()).mkdir(QStringLiteral("inner")));
         }},
        {"more entries than the folder may hold",
         [this](const QString&) {
             // Each folder alone would be accepted and deleted; four of them pass the bound of
             // three entries.
             for (int i = 0; i < 4; ++i)
                 leaveUpload();
         }},
        {"a link to an upload folder",
         [this](const QString& uploads) {
             // The real folder is moved out of the uploads folder and linked back under a valid
             // name, so being a link is the one thing wrong with the entry.
             const QString real = leaveUpload();
             const QString other = QDir(m_root.path()).filePath(QStringLiteral("elsewhere"));
             ASSERT_TRUE(QDir(real).rename(real, other));
             ASSERT_TRUE(
                 QFile::link(other, QDir(uploads).filePath(QStringLiteral("upload_") +
                                                           tolvane::extensions::files::newUuid())));
         }},
    };
    for (const auto& test : cases) {
        // Clears what the previous case left, then makes an empty uploads folder for the next one
        // to spoil.
        QDir(dataFolder()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(uploadsFolder()));
        test.make(uploadsFolder());
        auto store = UploadStore::create(dataFolder(), options());
        const auto message =
            testing_phone::uploadBeginMembers(file("r", "a.png", "image/png", pngBytes));
        EXPECT_EQ(codeOf(store->begin("r", message, "phone")), "attachment_capacity") << test.name;
        // Takes the cause away, so the second failure can only come from the remembered first one
        // and not from a new look at the disk.
        QDir(uploadsFolder()).removeRecursively();
        EXPECT_EQ(codeOf(store->begin("r", message, "phone")), "attachment_capacity")
            << test.name << ": a failed initialisation stays failed";
        await(store->close());
    }
}

// A link in place of the uploads folder is refused even though its target is an empty folder, and
// with another code than foreign content gets.
TEST_F(UploadStoreTest, TheUploadsFolderMustBeARealFolder) {
    const QString elsewhere = m_root.filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    // The link is placed inside the data folder, which therefore has to exist first.
    ASSERT_TRUE(QDir().mkpath(dataFolder()));
    ASSERT_TRUE(QFile::link(elsewhere, uploadsFolder()));
    EXPECT_EQ(codeOf(begin(file("r", "a.png", "image/png", pngBytes))), "attachment_forbidden");
}

// Links are accepted on the way to the data folder, in contrast to the uploads folder itself. The
// first store creates real/deep; the second works on the same folder through a link.
TEST_F(UploadStoreTest, TheDataFolderIsMadeWithItsParentsAndReachedThroughItsLinks) {
    const QString real = m_root.filePath(QStringLiteral("real/deep"));
    const QString linked = m_root.filePath(QStringLiteral("linked"));
    auto store = UploadStore::create(real);
    await(store->begin("r",
                       testing_phone::uploadBeginMembers(file("r", "a.png", "image/png", pngBytes)),
                       "phone"));
    // The first store is closed before a second one opens the same folder.
    await(store->close());
    ASSERT_TRUE(QFile::link(real, linked));
    store = UploadStore::create(linked);
    const auto upload = file("r", "a.png", "image/png", pngBytes);
    await(store->begin(upload.requestId, testing_phone::uploadBeginMembers(upload), "phone"));
    // Goes to the store directly, because the fixture's frame helpers speak to m_store.
    await(store->handleBinary(
        toStd(testing_phone::uploadStartFrame("r", testing_phone::uploadHeader(upload))), "phone"));
    await(store->handleBinary(toStd(testing_phone::uploadDataFrame("r", pngBytes)), "phone"));
    const auto reply =
        await(store->handleBinary(toStd(testing_phone::uploadFinishFrame("r")), "phone"));
    ASSERT_TRUE(reply && reply->at("file").is_object()) << platform::dumpJson(*reply);
    const std::string path(reply->at("file").at("path").as_string());
    // A search that may match only at position 0 is a starts-with test. The descriptor's path must
    // begin with the resolved folder, not with the link's name.
    EXPECT_EQ(path.rfind(QDir(real).canonicalPath().toStdString() + "/uploads/upload_", 0), 0u)
        << path;
    await(store->close());
}

} // namespace
} // namespace upload_test
