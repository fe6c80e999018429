#include "tolvane/extensions/files/private_path.h"

#include "testing/fake_file_system/fake_file_system.h"
#include "testing/test_main/await.h"
#include "tests/tolvane/extensions/qstring_printer.h"
#include "tolvane/extensions/extension_exception.h"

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
