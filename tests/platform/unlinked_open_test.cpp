#include "platform/unlinked_open.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

using namespace Qt::StringLiterals;
using platform::FileSystemError;
using platform::hostFileSystem;
using platform::openWithoutLinks;

namespace {

class UnlinkedOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        // The temporary folder itself may be reached through links.
        root = hostFileSystem().canonicalPath(m_dir.path());
        ASSERT_TRUE(QDir().mkpath(root + u"/a/b"_s));
        write(u"a/b/file"_s, "content");
        write(u"other"_s, "another");
    }

    void write(const QString& name, const QByteArray& bytes) const {
        QFile f(root + u'/' + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    // The error number of the open, 0 when it opened.
    int openError(const QString& path) const {
        try {
            openWithoutLinks(path);
        } catch (const FileSystemError& error) {
            return error.errorNumber();
        }
        return 0;
    }

    QTemporaryDir m_dir;
    QString root;
};

TEST_F(UnlinkedOpenTest, ReadsARegularFileReachedThroughRealFolders) {
    const auto file = openWithoutLinks(root + u"/a/b/file"_s);
    EXPECT_EQ(file->length(), 7);
    EXPECT_EQ(file->readAt(0, 100), "content");
    EXPECT_EQ(file->readAt(3, 2), "te");
    EXPECT_EQ(file->currentLength(), 7);
    // The open file's status is the status of the name it was opened by, identity included.
    const platform::FileStatus status = hostFileSystem().status(root + u"/a/b/file"_s);
    EXPECT_EQ(file->status(), status);
    EXPECT_NE(status.identity, platform::FileIdentity{});
    EXPECT_NE(hostFileSystem().status(root + u"/other"_s).identity, status.identity);
}

TEST_F(UnlinkedOpenTest, RefusesALinkAnywhereOnTheWay) {
    ASSERT_TRUE(QFile::link(root + u"/a"_s, root + u"/linked-a"_s));
    ASSERT_TRUE(QFile::link(root + u"/a/b/file"_s, root + u"/a/b/linked-file"_s));
    ASSERT_TRUE(QFile::link(root + u"/other"_s, root + u"/a/b/outside"_s));
    struct Case {
        QString path;
        int error;
    };
    const Case cases[] = {
        {root + u"/linked-a/b/file"_s, ELOOP},
        {root + u"/a/b/linked-file"_s, ELOOP},
        {root + u"/a/b/outside"_s, ELOOP},
        {root + u"/a/b/missing"_s, ENOENT},
        {root + u"/a/b"_s, EISDIR},
        {root + u"/a/../a/b/file"_s, EINVAL},
        {root + u"/a/./b/file"_s, EINVAL},
        {u"a/b/file"_s, EINVAL},
    };
    for (const Case& c : cases) {
        const int error = openError(c.path);
        // A link where a folder is expected may also be reported as "not a folder".
        if (c.error == ELOOP && error == ENOTDIR)
            continue;
        EXPECT_EQ(error, c.error) << c.path.toStdString();
    }
}

TEST_F(UnlinkedOpenTest, OpensNoFifoOrDevice) {
    const QString fifo = root + u"/a/fifo"_s;
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_EQ(openError(fifo), EINVAL) << "refused without waiting for a writer";
    EXPECT_EQ(openError(u"/dev/null"_s), EINVAL);
}

} // namespace
