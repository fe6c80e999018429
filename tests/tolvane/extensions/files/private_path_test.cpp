#include "tolvane/extensions/files/private_path.h"

#include "testing/fake_file_system/fake_file_system.h"
#include "testing/test_main/await.h"
#include "tests/tolvane/extensions/qstring_printer.h"
#include "tolvane/extensions/extension_exception.h"
#include "tolvane/extensions/files/bounded_read.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using testing_support::await;
using tolvane::extensions::ExtensionException;
using namespace tolvane::extensions::files;

namespace {

// "ok", or the error code the check failed with.
std::string verdict(const QString& root, const QString& target, bool file,
                    const platform::FileSystem& fs = platform::hostFileSystem(),
                    const PathRules& rules = hostPathRules()) {
    try {
        await(verifyPrivatePath(root, target, file, fs, rules));
        return "ok";
    } catch (const ExtensionException& error) {
        return error.code();
    }
}

// The path the check proved, or "!" + the error code.
QString checkedPath(const QString& root, const QString& target, bool file) {
    try {
        return await(verifyPrivatePath(root, target, file));
    } catch (const ExtensionException& error) {
        return u'!' + QString::fromStdString(error.code());
    }
}

class PrivatePathTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        // The check compares against the root's real path, so the tree is spelled that way.
        root = QDir(m_dir.path()).canonicalPath();
        folder(u"a/b"_s);
        file(u"a/b/f.txt"_s);
        folder(u"real"_s);
        file(u"real/g.txt"_s);
    }

    QString at(const QString& relative) const { return root + u'/' + relative; }

    void folder(const QString& relative) const { ASSERT_TRUE(QDir().mkpath(at(relative))); }

    void file(const QString& relative) const {
        QFile f(at(relative));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }

    void link(const QString& relative, const QString& target) const {
        ASSERT_TRUE(QFile::link(target, at(relative)));
    }

    QTemporaryDir m_dir;
    QString root;
};

struct TargetCase {
    QString target; // below the root
    bool file;
    std::string verdict;
};

TEST_F(PrivatePathTest, AcceptsRealFoldersAndFilesOfTheExpectedType) {
    const TargetCase cases[] = {
        {u""_s, false, "ok"},
        {u"."_s, true, "ok"}, // the root itself is not walked
        {u"a"_s, false, "ok"},
        {u"a/b/"_s, false, "ok"},
        {u"a/./b/../b/f.txt"_s, true, "ok"},
        {u"a/b"_s, true, "attachment_forbidden"},        // a folder where a file belongs
        {u"a/b/f.txt"_s, false, "attachment_forbidden"}, // a file where a folder belongs
        {u"a/missing"_s, false, "attachment_forbidden"},
        {u"a/b/f.txt/x"_s, true, "attachment_forbidden"},
        {u"A/b/f.txt"_s, true, "attachment_forbidden"}, // letter case counts on this machine
        {u"../x"_s, false, "attachment_forbidden"},
        {u"a/../../x"_s, true, "attachment_forbidden"},
    };
    for (const TargetCase& c : cases)
        EXPECT_EQ(verdict(root, at(c.target), c.file), c.verdict) << c.target.toStdString();
    EXPECT_EQ(verdict(root, QDir::rootPath(), false), "attachment_forbidden");
}

TEST_F(PrivatePathTest, RefusesLinksAnywhereBelowTheRootEvenWhenTheyLeadBackInside) {
    link(u"to-real"_s, at(u"real"_s));          // a folder link that stays inside the root
    link(u"a/b/up"_s, u"../../real"_s);         // a relative one, deeper down
    link(u"a/to-g.txt"_s, at(u"real/g.txt"_s)); // a file link
    link(u"out"_s, QDir::tempPath());           // a link that leaves the root
    const TargetCase cases[] = {
        {u"to-real"_s, false, "attachment_forbidden"},
        {u"to-real/g.txt"_s, true, "attachment_forbidden"},
        {u"a/b/up/g.txt"_s, true, "attachment_forbidden"},
        {u"a/to-g.txt"_s, true, "attachment_forbidden"},
        {u"out"_s, false, "attachment_forbidden"},
        {u"real/g.txt"_s, true, "ok"},
    };
    for (const TargetCase& c : cases)
        EXPECT_EQ(verdict(root, at(c.target), c.file), c.verdict) << c.target.toStdString();
}

// Beside the root, a folder that links lead to:
//   root/out -> outside/deep      root/deep -> root/a/b      outside/root-alias -> root
//   root/file-link -> outside/secret.txt                     outside/real/g.txt
class PrivatePathDotDotTest : public PrivatePathTest {
protected:
    void SetUp() override {
        PrivatePathTest::SetUp();
        ASSERT_TRUE(m_outsideDir.isValid());
        outside = QDir(m_outsideDir.path()).canonicalPath();
        ASSERT_TRUE(QDir().mkpath(outside + u"/deep"_s));
        ASSERT_TRUE(QDir().mkpath(outside + u"/real"_s));
        writeOutside(u"secret.txt"_s);
        writeOutside(u"real/g.txt"_s);
        file(u"secret.txt"_s);
        link(u"out"_s, outside + u"/deep"_s);
        link(u"deep"_s, u"a/b"_s);
        link(u"file-link"_s, outside + u"/secret.txt"_s);
        ASSERT_TRUE(QFile::link(root, outside + u"/root-alias"_s));
    }

    void writeOutside(const QString& relative) const {
        QFile f(outside + u'/' + relative);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("outside");
    }

    QTemporaryDir m_outsideDir;
    QString outside;
};

TEST_F(PrivatePathDotDotTest, JudgesDotDotAfterTheLinksBeforeIt) {
    const QString rootName = QDir(root).dirName();
    const TargetCase cases[] = {
        // root/out/.. is the outside folder, whatever root/secret.txt may be.
        {u"out/../secret.txt"_s, true, "attachment_forbidden"},
        {u"out/.."_s, false, "attachment_forbidden"},
        {u"out/../real/g.txt"_s, true, "attachment_forbidden"},
        {u"file-link/../real/g.txt"_s, true, "attachment_forbidden"},
        // root/deep/.. is root/a: the file the system opens is root/a/b/f.txt.
        {u"deep/../b/f.txt"_s, true, "ok"},
        {u"deep/../../real/g.txt"_s, true, "ok"},
        {u"a/../real/g.txt"_s, true, "ok"},
        {u"../"_s + rootName + u"/real/g.txt"_s, true, "ok"},
    };
    for (const TargetCase& c : cases)
        EXPECT_EQ(verdict(root, at(c.target), c.file), c.verdict) << c.target.toStdString();
    // Through an alias of the root that lives outside it, ".." leaves the real root.
    const QString alias = outside + u"/root-alias"_s;
    EXPECT_EQ(verdict(root, alias + u"/../"_s + rootName + u"/a/b/f.txt"_s, true), "ok");
    EXPECT_EQ(verdict(root, alias + u"/../real/g.txt"_s, true), "attachment_forbidden");
}

TEST_F(PrivatePathDotDotTest, GivesThePathItProvedWithoutLinksOrDotDot) {
    const std::pair<QString, QString> cases[] = {
        {u"deep/../b/f.txt"_s, u"a/b/f.txt"_s},
        {u"a/./b/../b/f.txt"_s, u"a/b/f.txt"_s},
        {u"deep/../../real/g.txt"_s, u"real/g.txt"_s},
    };
    for (const auto& [target, proved] : cases)
        EXPECT_EQ(checkedPath(root, at(target), true), at(proved)) << target.toStdString();
    EXPECT_EQ(checkedPath(root, at(u"a/.."_s), false), root);
    EXPECT_EQ(checkedPath(at(u"deep/.."_s), at(u"deep/../b"_s), false), at(u"a/b"_s));
}

TEST_F(PrivatePathDotDotTest, AReaderOfTheProvedPathIsNotSentElsewhereByDotDot) {
    const QString spelling = at(u"a/../real/g.txt"_s);
    const QString proved = checkedPath(root, spelling, true);
    ASSERT_EQ(proved, at(u"real/g.txt"_s));
    // The folder before ".." becomes a link out of the root once the check is done.
    ASSERT_TRUE(QDir(root).rename(u"a"_s, u"a-moved"_s));
    link(u"a"_s, outside + u"/deep"_s);
    EXPECT_EQ(await(readBoundedFile(proved, 100)), "x");
    // The spelling itself now leads out, and a new check says so.
    EXPECT_EQ(await(readBoundedFile(spelling, 100)), "outside");
    EXPECT_EQ(verdict(root, spelling, true), "attachment_forbidden");
}

TEST_F(PrivatePathTest, ResolvesTheRootItselfAndFailsForAMissingOne) {
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const QString viaLink = QDir(elsewhere.path()).canonicalPath() + u"/root-link"_s;
    ASSERT_TRUE(QFile::link(root, viaLink));
    // The root may be reached through a link; what lies below is judged from its real path.
    EXPECT_EQ(verdict(viaLink, at(u"a/b/f.txt"_s), true), "ok");
    EXPECT_EQ(verdict(viaLink, viaLink + u"/a/b/f.txt"_s, true), "attachment_forbidden");
    EXPECT_THROW(verdict(at(u"missing"_s), at(u"missing/x"_s), false), platform::FileSystemError);
}

TEST(PrivatePathWindowsRules, FoldsCaseAndRefusesJunctions) {
    testing_support::FakeFileSystem fs;
    fs.addFile(u"C:\\Root\\Sub\\File.txt"_s, "x");
    fs.addFolder(u"C:\\Root\\Real"_s);
    fs.addLink(u"C:\\Root\\Junction"_s, u"C:\\Root\\Real"_s);
    fs.addFile(u"C:\\Root\\Real\\g.png"_s, "x");
    const WindowsPathRules windows{u"C:\\"_s};
    const auto check = [&](const QString& root, const QString& target, bool file) {
        return verdict(root, target, file, fs, windows);
    };
    EXPECT_EQ(check(u"c:/root"_s, u"C:\\ROOT\\sub\\FILE.TXT"_s, true), "ok");
    EXPECT_EQ(check(u"C:\\Root"_s, u"c:\\root"_s, false), "ok");
    EXPECT_EQ(check(u"C:\\Root"_s, u"C:\\Root\\Junction\\g.png"_s, true), "attachment_forbidden");
    EXPECT_EQ(check(u"C:\\Root"_s, u"C:\\Rooted\\x"_s, false), "attachment_forbidden");
    EXPECT_EQ(check(u"C:\\Root"_s, u"C:\\Root\\Real\\g.png"_s, true), "ok");
}

} // namespace
