/*
 * Checks the Windows and the POSIX path rules side by side, on any host, by handing a rules object
 * to each call. Every path is first made absolute and cleaned, then turned into a key; samePath
 * compares keys, and withinPath compares them by whole components. pathInsideRoot differs in that
 * it returns a path to use, so it keeps the spelling of the names. The last test leaves the rules
 * out and so gets those of the host.
 */
#include "platform/path_rules.h"

#include <QDir>

#include "tests/tolvane/extensions/qstring_printer.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace platform;

namespace {

// Each set of rules carries its own current folder, so relative paths resolve to the same place
// whatever folder the tests are run from.
const WindowsPathRules windows{u"C:\\Work\\Current"_s};
const PosixPathRules posix{u"/home/me/current"_s};

struct KeyCase {
    QString path;
    QString key;
};

// Parent steps stop at the root: C:\..\.. stays C:\, and for a network path the server and share
// are part of that root. A path that starts with a single separator takes its drive from the
// current folder.
TEST(PathKey, FoldsCaseAndSeparatorsAndMakesAbsoluteUnderWindowsRules) {
    // Upper case per code unit, as NTFS compares names.
    const KeyCase cases[] = {
        {u"C:\\Work\\a\\..\\b"_s, u"C:\\WORK\\B"_s},
        {u"c:/work/b/"_s, u"C:\\WORK\\B"_s},
        {u"C:\\Work\\.\\x\\\\y"_s, u"C:\\WORK\\X\\Y"_s},
        {u"sub\\File.TXT"_s, u"C:\\WORK\\CURRENT\\SUB\\FILE.TXT"_s},
        {u"..\\Other"_s, u"C:\\WORK\\OTHER"_s},
        {u"\\Rooted"_s, u"C:\\ROOTED"_s},
        {u"C:\\..\\.."_s, u"C:\\"_s},
        {u"\\\\Server\\Share\\Dir\\..\\F"_s, u"\\\\SERVER\\SHARE\\F"_s},
        {u"//server/share/x"_s, u"\\\\SERVER\\SHARE\\X"_s},
        {u"C:\\ÄRGER\\Ωmega"_s, u"C:\\ÄRGER\\ΩMEGA"_s},
    };
    for (const KeyCase& c : cases)
        EXPECT_EQ(pathKey(c.path, windows), c.key) << c.path.toStdString();
    // Records keep the lower-cased spelling with backslashes; POSIX rules keep the case.
    EXPECT_EQ(recordKey(u"C:/Work/Sub/"_s, windows), u"c:\\work\\sub"_s);
    EXPECT_EQ(recordKey(u"/Work/Sub/"_s, posix), u"/Work/Sub"_s);
}

// Here a backslash is an ordinary character in a name, so it is neither turned nor split on. Four
// steps up from a current folder of three levels end at "/".
TEST(PathKey, KeepsCaseAndBackslashesUnderPosixRules) {
    const KeyCase cases[] = {
        {u"/Work/a/../B"_s, u"/Work/B"_s},
        {u"/Work//./x/"_s, u"/Work/x"_s},
        {u"sub/File"_s, u"/home/me/current/sub/File"_s},
        {u"../../../.."_s, u"/"_s},
        {u"/a\\b"_s, u"/a\\b"_s},
    };
    for (const KeyCase& c : cases)
        EXPECT_EQ(pathKey(c.path, posix), c.key) << c.path.toStdString();
}

struct PairCase {
    QString a;
    QString b;
    bool same;
};

// The relative "sub" equals a full path because both are resolved against the current folder
// before they are compared.
TEST(SamePath, ComparesKeys) {
    const PairCase windowsCases[] = {
        {u"C:\\Work\\a\\..\\b"_s, u"c:/work/b"_s, true},
        {u"C:\\Work"_s, u"C:\\Work\\"_s, true},
        {u"sub"_s, u"C:\\WORK\\current\\SUB"_s, true},
        {u"C:\\Work"_s, u"D:\\Work"_s, false},
        {u"\\\\server\\share\\a"_s, u"C:\\share\\a"_s, false},
    };
    for (const PairCase& c : windowsCases)
        EXPECT_EQ(samePath(c.a, c.b, windows), c.same)
            << c.a.toStdString() << " " << c.b.toStdString();
    const PairCase posixCases[] = {
        {u"/work/a/../b"_s, u"/work/b/"_s, true},
        {u"/Work"_s, u"/work"_s, false},
        {u"/a\\b"_s, u"/a/b"_s, false},
    };
    for (const PairCase& c : posixCases)
        EXPECT_EQ(samePath(c.a, c.b, posix), c.same)
            << c.a.toStdString() << " " << c.b.toStdString();
}

// The two results differ only where the target is the root itself, which counts as inside only
// when the caller allows it.
struct WithinCase {
    QString root;
    QString target;
    bool within;
    bool withinAllowingRoot;
};

// Parent steps are resolved before the comparison, so C:\Work\..\Other is outside although its
// text begins with the root. A drive root already ends in a separator; adding one more before
// comparing would leave it with nothing below it.
TEST(WithinPath, ContainsByWholeComponentsUnderWindowsRules) {
    const WithinCase cases[] = {
        {u"C:\\Work"_s, u"C:\\Work"_s, false, true},
        {u"C:\\Work"_s, u"c:/WORK/"_s, false, true},
        {u"C:\\work"_s, u"C:\\workshop\\x"_s, false, false},
        {u"C:\\Work"_s, u"C:\\work\\Sub\\f.txt"_s, true, true},
        {u"C:\\Work"_s, u"C:\\Work\\..\\Other"_s, false, false},
        {u"C:\\Work"_s, u"C:\\Work\\a\\..\\..\\Work\\b"_s, true, true},
        {u"C:\\"_s, u"C:\\anything\\below"_s, true, true},
        {u"C:\\"_s, u"c:/"_s, false, true},
        {u"C:\\"_s, u"D:\\x"_s, false, false},
        {u"\\\\server\\share"_s, u"\\\\SERVER\\Share\\x"_s, true, true},
        {u"\\\\server\\share"_s, u"\\\\server\\shared\\x"_s, false, false},
        {u"C:\\Work\\current"_s, u"sub\\x"_s, true, true},
    };
    for (const WithinCase& c : cases) {
        EXPECT_EQ(withinPath(c.root, c.target, false, windows), c.within)
            << c.root.toStdString() << " " << c.target.toStdString();
        EXPECT_EQ(withinPath(c.root, c.target, true, windows), c.withinAllowingRoot)
            << c.root.toStdString() << " " << c.target.toStdString();
    }
}

// The same rules with case kept: /Work/a is not below /work. The root "/" is also its own
// separator, and /a still counts as below it.
TEST(WithinPath, ContainsByWholeComponentsUnderPosixRules) {
    const WithinCase cases[] = {
        {u"/work"_s, u"/work/"_s, false, true}, {u"/work"_s, u"/workshop/x"_s, false, false},
        {u"/work"_s, u"/work/a"_s, true, true}, {u"/work"_s, u"/Work/a"_s, false, false},
        {u"/"_s, u"/a"_s, true, true},          {u"/work"_s, u"/work/../etc"_s, false, false},
    };
    for (const WithinCase& c : cases) {
        EXPECT_EQ(withinPath(c.root, c.target, false, posix), c.within)
            << c.root.toStdString() << " " << c.target.toStdString();
        EXPECT_EQ(withinPath(c.root, c.target, true, posix), c.withinAllowingRoot)
            << c.root.toStdString() << " " << c.target.toStdString();
    }
}

struct InsideCase {
    QString root;
    QString target;
    QString inside;
};

// Below the root, the result is the root's own spelling followed by the rest as the target spells
// it. A target elsewhere comes back as given, as with C:\Workshop\X. The root is made absolute and
// loses its trailing separator, so C:/Work/ becomes C:\Work.
TEST(PathInsideRoot, SpellsTheTargetUnderTheRootsSpelling) {
    const InsideCase cases[] = {
        {u"C:\\Work"_s, u"c:\\WORK\\Sub\\File.txt"_s, u"C:\\Work\\Sub\\File.txt"_s},
        // Folded, the Kelvin sign would become "k", another name on NTFS.
        {u"C:\\Work"_s, u"c:\\work\\\u212Aelvin"_s, u"C:\\Work\\\u212Aelvin"_s},
        {u"C:/Work/"_s, u"c:\\work"_s, u"C:\\Work"_s},
        {u"C:\\"_s, u"C:\\A\\B"_s, u"C:\\A\\B"_s},
        {u"C:\\Work"_s, u"D:\\Else\\X"_s, u"D:\\Else\\X"_s},
        {u"C:\\Work"_s, u"C:\\Workshop\\X"_s, u"C:\\Workshop\\X"_s},
        {u"Here"_s, u"here\\There"_s, u"C:\\Work\\Current\\Here\\There"_s},
    };
    for (const InsideCase& c : cases)
        EXPECT_EQ(pathInsideRoot(c.root, c.target, windows), c.inside)
            << c.root.toStdString() << " " << c.target.toStdString();

    // Under POSIX rules /work is another folder than /Work, so the second target lies outside and
    // keeps its own spelling.
    EXPECT_EQ(pathInsideRoot(u"/Work"_s, u"/Work/Sub/F"_s, posix), u"/Work/Sub/F"_s);
    EXPECT_EQ(pathInsideRoot(u"/Work"_s, u"/work/Sub"_s, posix), u"/work/Sub"_s);
}

TEST(HostPathRules, FollowTheProcessCurrentFolder) {
#ifdef Q_OS_WIN
    // Leaves the test at once, so the POSIX expectations below are not checked on Windows.
    GTEST_SKIP() << "the host rules are the Windows rules tested above";
#endif
    // Real files on this machine are compared by POSIX rules: letter case counts.
    EXPECT_FALSE(samePath(u"/tmp/A"_s, u"/tmp/a"_s));
    // A relative path must resolve against the folder the process is in, which is read here at run
    // time and not fixed as in the rules above.
    EXPECT_TRUE(samePath(u"x"_s, QDir::currentPath() + u"/x"_s));
}

} // namespace
