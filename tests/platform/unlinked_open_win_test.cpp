// The open through real folders on Windows, on real files: the opened handle's final path must
// be the path asked for.
#include "platform/unlinked_open.h"

#include "testing/test_main/write_file.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using platform::FileSystemError;
using platform::hostFileSystem;
using platform::openWithoutLinks;

namespace {

class UnlinkedOpenWin : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        // The temporary folder's own path may run through a link or a short name, which the open
        // would refuse, so the tests start from its canonical spelling.
        root = hostFileSystem().canonicalPath(m_dir.path());
        testing_support::writeFile(root + u"/a/b/file"_s, "content");
    }

    QTemporaryDir m_dir;
    QString root;
};

TEST_F(UnlinkedOpenWin, ReadsARegularFileByItsPathInEitherSpelling) {
    const QString path = root + u"/a/b/file"_s;
    // Upper-casing changes the folders above the file too, so the comparison with the final path
    // has to ignore case over its whole length.
    for (const QString& spelling : {path, QDir::toNativeSeparators(path), path.toUpper()}) {
        SCOPED_TRACE(spelling.toStdString());
        const auto file = openWithoutLinks(spelling);
        EXPECT_EQ(file->length(), 7);
        EXPECT_EQ(file->readAt(2, 3), QByteArray("nte"));
        // Only two bytes are left after offset 5, so a read past the end comes back short instead
        // of failing.
        EXPECT_EQ(file->readAt(5, 100), QByteArray("nt"));
        EXPECT_EQ(file->status(), hostFileSystem().status(path));
    }
}

TEST_F(UnlinkedOpenWin, RefusesWhatIsNoRegularFileOrNoPlainAbsolutePath) {
    // A folder, a missing file, a relative path, a name with a null character, which would name
    // the existing file if cut there, and a device.
    for (const QString& path : {root + u"/a/b"_s, root + u"/a/b/missing"_s, u"a/b/file"_s,
                                root + u"/a/b/file\u0000x"_s, u"\\\\.\\NUL"_s}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_THROW(openWithoutLinks(path), FileSystemError);
    }
}

TEST_F(UnlinkedOpenWin, AnOpenFileKeepsReadingWhatItOpened) {
    const QString path = root + u"/a/b/file"_s;
    const auto file = openWithoutLinks(path);
    testing_support::writeFile(path, "longer content");
    // length() keeps the size found at the open, while currentLength() and readAt() follow the
    // file as it is now.
    EXPECT_EQ(file->length(), 7);
    EXPECT_EQ(file->currentLength(), 14);
    EXPECT_EQ(file->readAt(0, 100), QByteArray("longer content"));
}

} // namespace
