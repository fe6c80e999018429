// The host's path rules on Windows are the Windows rules, letter case aside, over real files.
#include "platform/path_rules.h"

#include "platform/file_system.h"
#include "testing/test_main/write_file.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

// "Fold" begins "Folder" in letters but is no folder on the way to the file, so a plain prefix
// comparison would fail the withinPath check that expects false.
TEST(HostPathRulesWin, RealPathsCompareWithoutCaseAndEitherSeparator) {
    EXPECT_EQ(platform::hostPathCaseSensitivity(), Qt::CaseInsensitive);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(u"Folder/File.txt"_s);
    // The file has to exist before the last check, which asks the file system itself, not the text
    // rules, whether two spellings lead to one identity.
    testing_support::writeFile(path, "x");
    EXPECT_TRUE(platform::samePath(path, QDir::toNativeSeparators(path).toUpper()));
    EXPECT_TRUE(platform::withinPath(dir.path().toLower(), path));
    EXPECT_FALSE(platform::withinPath(dir.filePath(u"Fold"_s), path));
    EXPECT_EQ(platform::pathKey(path), platform::pathKey(QDir::toNativeSeparators(path.toUpper())));
    // The file these spellings name is one and the same.
    EXPECT_EQ(platform::hostFileSystem().status(QDir::toNativeSeparators(path.toUpper())).identity,
              platform::hostFileSystem().status(path).identity);
}

TEST(HostPathRulesWin, DriveLettersAndSharesAreAbsolute) {
    const platform::PathRules& rules = platform::hostPathRules();
    EXPECT_EQ(rules.key(u"C:\\Work\\A"_s), rules.key(u"c:/work/a"_s));
    // below works on keys, not on paths: both sides go through key first, which levels case and
    // separators. C:\Work then holds c:\work\sub\f, while C:\Workshop\f stays outside because the
    // name goes on after "Work".
    EXPECT_TRUE(rules.below(rules.key(u"C:\\Work"_s), rules.key(u"c:\\work\\sub\\f"_s)));
    EXPECT_FALSE(rules.below(rules.key(u"C:\\Work"_s), rules.key(u"C:\\Workshop\\f"_s)));
    EXPECT_TRUE(platform::samePath(u"\\\\server\\share\\x"_s, u"//SERVER/share/X"_s));
}

} // namespace
