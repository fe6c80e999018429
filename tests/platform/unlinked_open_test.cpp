/*
 * Tests opening files and folders by a path on which no step may be a link, against real files in
 * a temporary folder. One group opens whole paths; another opens a folder first and then asks it
 * for entries by name, which must keep working after the folder's path has come to mean something
 * else. Refusals are compared by error number, so each case also fixes why an open failed. The
 * last test repeats the opens without root's rights, because permissions would not hold root back.
 */
#include "platform/unlinked_open.h"
#include "testing/test_main/unprivileged_child.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

using namespace Qt::StringLiterals;
using platform::FileSystemError;
using platform::hostFileSystem;
using platform::openFolderWithoutLinks;
using platform::openWithoutLinks;

namespace {

// Gives each test a fresh tree holding a/b/file and other, removed again with `m_dir`. Tests build
// their paths from `root`, which has its links resolved: a link in the temporary folder's own path
// would otherwise be refused before the part under test was reached.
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

    // `name` is relative to `root`, and its folder must exist, since opening a file creates none.
    // The bytes are flushed when `f` closes on return, so a test may read them straight after the
    // call.
    void write(const QString& name, const QByteArray& bytes) const {
        QFile f(root + u'/' + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    // The error number of the open, 0 when it opened.
    int openError(const QString& path) const {
        // Only FileSystemError is turned into a number; another exception leaves the helper and
        // fails the test. A file that did open is dropped at once.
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
    // Reads are cut off at the end of the file: asking for 100 bytes yields the 7 there are.
    // Offset 3 with length 2 picks "te" out of "content".
    const auto file = openWithoutLinks(root + u"/a/b/file"_s);
    EXPECT_EQ(file->length(), 7);
    EXPECT_EQ(file->readAt(0, 100), "content");
    EXPECT_EQ(file->readAt(3, 2), "te");
    EXPECT_EQ(file->currentLength(), 7);
    // The open file's status is the status of the name it was opened by, identity included.
    const platform::FileStatus status = hostFileSystem().status(root + u"/a/b/file"_s);
    EXPECT_EQ(file->status(), status);
    // Equal statuses would prove little if identities were left at their default, so this one must
    // be set and must differ from another file's.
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
    // The paths with ".." and "." lead to a real file through real folders and are still refused
    // with EINVAL, as is the relative one. Such steps are rejected for their form, not for what
    // they reach.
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
        // The leniency works one way: ENOTDIR passes only where ELOOP is expected, so a wrong
        // ENOTDIR for a folder or an absent file still fails.
        const int error = openError(c.path);
        // A link where a folder is expected may also be reported as "not a folder".
        if (c.error == ELOOP && error == ENOTDIR)
            continue;
        EXPECT_EQ(error, c.error) << c.path.toStdString();
    }
}

TEST_F(UnlinkedOpenTest, OpensNoFifoOrDevice) {
    const QString fifo = root + u"/a/fifo"_s;
    // A plain blocking open for reading waits until a FIFO has a writer. None ever comes here, so
    // code that opened it that way would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_EQ(openError(fifo), EINVAL) << "refused without waiting for a writer";
    EXPECT_EQ(openError(u"/dev/null"_s), EINVAL);
}

// The error number of `open`, 0 when it did not fail.
int errorOf(const std::function<void()>& open) {
    try {
        open();
    } catch (const FileSystemError& error) {
        return error.errorNumber();
    }
    return 0;
}

TEST_F(UnlinkedOpenTest, AnOpenFolderOpensWhatItHoldsByName) {
    const auto folder = openFolderWithoutLinks(root + u"/a"_s);
    const auto inner = folder->openFolder(u"b"_s);
    ASSERT_TRUE(inner);
    const auto file = inner->openFile(u"file"_s);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->length(), 7);
    EXPECT_EQ(file->readAt(0, 100), "content");
    // The same file is looked at three ways: by its path, through its open handle and as an entry
    // of the open folder. All three must report one status.
    const platform::FileStatus status = hostFileSystem().status(root + u"/a/b/file"_s);
    EXPECT_EQ(file->status(), status);
    EXPECT_EQ(inner->entryStatus(u"file"_s), status);
    EXPECT_EQ(inner->entryStatus(u"missing"_s).type, platform::EntryType::missing);
    // A name that is not there gives null from an open folder, while opening a whole path to such
    // a file throws ENOENT. Callers have to handle both forms.
    EXPECT_EQ(folder->openFolder(u"missing"_s), nullptr);
    EXPECT_EQ(inner->openFile(u"missing"_s), nullptr);
}

TEST_F(UnlinkedOpenTest, AnOpenFolderKeepsLeadingWhereItWasOpened) {
    const auto folder = openFolderWithoutLinks(root + u"/a/b"_s);
    // The folder moves and a link to elsewhere takes its place: the open folder still reads
    // its own files, and nothing is looked up by the old path.
    ASSERT_TRUE(QDir().rename(root + u"/a/b"_s, root + u"/moved"_s));
    ASSERT_TRUE(QDir().mkpath(root + u"/decoy"_s));
    // The decoy has the same file name but other bytes, so the content read shows which folder was
    // used. A lookup by the old path would follow the new link and return "decoy", or be refused.
    write(u"decoy/file"_s, "decoy");
    ASSERT_TRUE(QFile::link(root + u"/decoy"_s, root + u"/a/b"_s));
    const auto file = folder->openFile(u"file"_s);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->readAt(0, 100), "content");
}

TEST_F(UnlinkedOpenTest, AnOpenFolderRefusesLinksAndWhatIsNoFolderOrFile) {
    ASSERT_TRUE(QFile::link(root + u"/a"_s, root + u"/linked-a"_s));
    ASSERT_TRUE(QFile::link(root + u"/a/b/file"_s, root + u"/a/b/linked-file"_s));
    ASSERT_TRUE(QFile::link(root + u"/a/b"_s, root + u"/a/linked-b"_s));
    // The target does not exist, so following this link would give ENOENT. Expecting ELOOP shows
    // that the link itself is refused, wherever it points.
    ASSERT_TRUE(QFile::link(root + u"/nowhere"_s, root + u"/a/b/dangling"_s));
    ASSERT_EQ(::mkfifo(QFile::encodeName(root + u"/a/b/fifo"_s).constData(), 0600), 0);
    // Both folders are opened once and stay open through the loop; the cases capture them by
    // reference and run only when the loop calls them.
    const auto a = openFolderWithoutLinks(root + u"/a"_s);
    const auto b = a->openFolder(u"b"_s);
    struct Case {
        const char* what;
        std::function<void()> open;
        int error;
    };
    // A name given to an open folder must be a single step down. "b/file" exists below `a` and is
    // still EINVAL, as are "..", "." and an empty name; otherwise a name could lead out of the
    // folder or pass a link on the way.
    const Case cases[] = {
        {"a link on the way", [&] { openFolderWithoutLinks(root + u"/linked-a/b"_s); }, ELOOP},
        {"a link as the folder", [&] { openFolderWithoutLinks(root + u"/a/linked-b"_s); }, ELOOP},
        {"a file as the folder", [&] { openFolderWithoutLinks(root + u"/a/b/file"_s); }, ENOTDIR},
        {"a relative path", [&] { openFolderWithoutLinks(u"a/b"_s); }, EINVAL},
        {"a step back", [&] { openFolderWithoutLinks(root + u"/a/../a"_s); }, EINVAL},
        {"a linked folder", [&] { a->openFolder(u"linked-b"_s); }, ELOOP},
        {"a file as a folder", [&] { b->openFolder(u"file"_s); }, ENOTDIR},
        {"a linked file", [&] { b->openFile(u"linked-file"_s); }, ELOOP},
        {"a dangling link", [&] { b->openFile(u"dangling"_s); }, ELOOP},
        {"a folder as a file", [&] { a->openFile(u"b"_s); }, EISDIR},
        {"a FIFO, without waiting for a writer", [&] { b->openFile(u"fifo"_s); }, EINVAL},
        {"a name with a separator", [&] { a->openFile(u"b/file"_s); }, EINVAL},
        {"a step back by name", [&] { b->openFolder(u".."_s); }, EINVAL},
        {"the folder itself by name", [&] { b->openFile(u"."_s); }, EINVAL},
        {"no name", [&] { b->openFile(QString()); }, EINVAL},
    };
    for (const Case& c : cases) {
        const int error = errorOf(c.open);
        // A link where a folder is expected may also be reported as "not a folder".
        if (c.error == ELOOP && error == ENOTDIR)
            continue;
        EXPECT_EQ(error, c.error) << c.what;
    }
    // A link's own entry shows as neither file nor folder.
    EXPECT_EQ(b->entryStatus(u"linked-file"_s).type, platform::EntryType::other);
    // Both links have valid targets, a file and a folder, so a lookup that followed them would
    // report those types instead.
    EXPECT_EQ(a->entryStatus(u"linked-b"_s).type, platform::EntryType::other);
}

// Mode 0111 lets everyone pass through `home` but nobody read it, so a walk that opened each
// folder for reading would stop there with EACCES. The root gets 0711 because a temporary folder
// is made for its owner alone, and another user must be able to pass it.
TEST_F(UnlinkedOpenTest, AFolderOnTheWayThatMayBeSearchedButNotListedLeadsBelowIt) {
    // As a home folder on a shared machine that others may pass through but not list. Its owner
    // may not list it here either, for one who runs the tests as themselves.
    const QString searchOnly = root + u"/home"_s;
    ASSERT_TRUE(QDir().mkpath(searchOnly + u"/work/src"_s));
    write(u"home/work/src/file"_s, "content");
    ASSERT_TRUE(QFile::link(searchOnly + u"/work"_s, searchOnly + u"/linked-work"_s));
    // Below it, everyone may read; above it, search.
    for (const auto& [path, mode] : {std::pair{searchOnly + u"/work/src/file"_s, 0644},
                                     {searchOnly + u"/work/src"_s, 0755},
                                     {searchOnly + u"/work"_s, 0755},
                                     {root, 0711},
                                     {searchOnly, 0111}})
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);
    // Gives the folder its read and write rights back when the test body ends, also when an
    // assertion leaves it early. The fixture's temporary folder is removed after that, and has to
    // list `home` to empty it.
    const struct Restore {
        QByteArray folder;
        ~Restore() { ::chmod(folder.constData(), 0755); }
    } restore{QFile::encodeName(searchOnly)};

    const QString file = searchOnly + u"/work/src/file"_s;
    // Root passes permission checks whatever the modes say, so the opens run with those rights
    // given up. Results come back as one text in `run.report`, which is compared as a whole below.
    const auto run = testing_support::runUnprivileged([&] {
        const auto outcome = [](const std::function<std::string()>& open) {
            try {
                return open();
            } catch (const FileSystemError& error) {
                // Both numbers for a refused link become the same words, so the report reads the
                // same whichever one the system gives.
                const int number = error.errorNumber();
                // A link where a folder is expected may also be reported as "not a folder".
                return number == ELOOP || number == ENOTDIR ? std::string("a link refused")
                                                            : std::string(std::strerror(number));
            }
        };
        // Plain opens are the yardstick: listing `home` must fail, which proves the rights are
        // really gone, and the file must open, which proves its path is passable. The returned
        // function keeps copies of its arguments, since it runs after this call has ended.
        const auto plainOpen = [](const QString& path, int flags) {
            return [path, flags] {
                const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC);
                if (fd < 0)
                    throw FileSystemError(errno, path, "open");
                ::close(fd);
                return std::string("opened");
            };
        };
        return "listing the folder: " + outcome(plainOpen(searchOnly, O_RDONLY | O_DIRECTORY)) +
               "\nthe file by a plain open: " + outcome(plainOpen(file, O_RDONLY)) +
               "\nthe file: " +
               outcome([&] { return openWithoutLinks(file)->readAt(0, 100).toStdString(); }) +
               "\nthe file in a folder below it: " + outcome([&] {
                   // The folder and the file are temporaries that live to the end of this
                   // expression, so the bytes are copied into a string before either closes.
                   return openFolderWithoutLinks(searchOnly + u"/work/src"_s)
                       ->openFile(u"file"_s)
                       ->readAt(0, 100)
                       .toStdString();
               }) +
               "\nthe file through a link below it: " + outcome([&] {
                   // The link points to `work`, which everyone may read, so only the link itself
                   // can be the reason for a refusal.
                   return openWithoutLinks(searchOnly + u"/linked-work/src/file"_s)
                       ->readAt(0, 100)
                       .toStdString();
               }) +
               // The folder a walk opens is still opened for listing.
               "\nthe folder itself: " + outcome([&] {
                   openFolderWithoutLinks(searchOnly);
                   return std::string("opened");
               });
    });
    // Giving up root's rights cannot fail for root, and an ordinary user runs as itself.
    ASSERT_TRUE(run.ran) << run.report;
    // The system's own wording is looked up instead of spelled out, because it differs between
    // platforms.
    const std::string denied = std::strerror(EACCES);
    EXPECT_EQ(run.report, "listing the folder: " + denied +
                              "\nthe file by a plain open: opened"
                              "\nthe file: content"
                              "\nthe file in a folder below it: content"
                              "\nthe file through a link below it: a link refused"
                              "\nthe folder itself: " +
                              denied);
}

} // namespace
