/*
 * Pins how Windows paths are read as text, through tables of inputs and expected results.
 * normalise sets the form, with backslashes, resolved dots and a kept root, that root, absolute,
 * join and parent are expected to answer in. The keys add case folding, so that two spellings of
 * one path compare equal. withinPath and relativePath then relate two paths by whole segments.
 * Where a current folder matters, the test passes it in as an argument.
 */
#include "platform/windows_path.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Qt::StringLiterals;
namespace winpath = platform::winpath;

namespace {

// Used by the tables of Normalise and Roots; the test of the keys declares a Pair of its own that
// hides this one.
struct Pair {
    QString input;
    QString expected;
};

} // namespace

TEST(WindowsPath, Normalise) {
    // A ".." removes the segment before it and stops at the root: in C:\a\..\..\..\b the first one
    // removes a and the other two do nothing. Server and share belong to the root, and so does the
    // name after \\.\, hence \\.\pipe\..\.. stays \\.\pipe. Without a root the surplus is kept:
    // a/b/../../.. ends as "..". A path that cancels out, or an empty one, becomes ".". The drive
    // letter keeps its case.
    const std::vector<Pair> cases = {
        {u"C:\\Work\\a\\..\\b"_s, u"C:\\Work\\b"_s},
        {u"c:/work/b"_s, u"c:\\work\\b"_s},
        {u"C:/Work//a/./b/"_s, u"C:\\Work\\a\\b"_s},
        {u"C:\\a\\/\\b\\\\"_s, u"C:\\a\\b"_s},
        {u"C:\\"_s, u"C:\\"_s},
        {u"C:/"_s, u"C:\\"_s},
        {u"C:\\.."_s, u"C:\\"_s},
        {u"C:\\a\\..\\..\\..\\b"_s, u"C:\\b"_s},
        {u"C:\\a\\.\\."_s, u"C:\\a"_s},
        // A drive without separator is relative to that drive's current folder: ".." is kept.
        {u"C:"_s, u"C:"_s},
        {u"C:x\\..\\..\\y"_s, u"C:..\\y"_s},
        {u"\\\\server\\share\\x"_s, u"\\\\server\\share\\x"_s},
        {u"//server/share/x/"_s, u"\\\\server\\share\\x"_s},
        {u"\\\\server\\share\\..\\..\\other"_s, u"\\\\server\\share\\other"_s},
        {u"\\\\server\\share\\"_s, u"\\\\server\\share"_s},
        {u"\\\\server"_s, u"\\\\server"_s},
        {u"\\\\?\\C:\\x\\..\\y"_s, u"\\\\?\\C:\\y"_s},
        {u"\\\\?\\C:"_s, u"\\\\?\\C:\\"_s},
        {u"\\\\?\\UNC\\server\\share\\..\\x"_s, u"\\\\?\\UNC\\server\\share\\x"_s},
        {u"\\\\.\\pipe\\codex-ipc"_s, u"\\\\.\\pipe\\codex-ipc"_s},
        {u"\\\\.\\pipe\\..\\.."_s, u"\\\\.\\pipe"_s},
        {u"\\a\\..\\.."_s, u"\\"_s},
        {u"/"_s, u"\\"_s},
        {u"a/b/../../.."_s, u".."_s},
        {u"../a/./b"_s, u"..\\a\\b"_s},
        {u"a\\.."_s, u"."_s},
        {u""_s, u"."_s},
        {u"Ünïcödé/ファイル"_s, u"Ünïcödé\\ファイル"_s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(winpath::normalise(c.input), c.expected) << c.input.toStdString();
        // The normal form is a fixed point.
        EXPECT_EQ(winpath::normalise(c.expected), c.expected) << c.expected.toStdString();
    }
}

TEST(WindowsPath, Classification) {
    struct Case {
        QString path;
        bool absolute;
        bool driveAbsolute;
        bool uncOrDevice;
    };
    // Absolute means here that the path starts at a root: \x counts although it names no drive,
    // and only driveAbsolute tells that one is given. A drive needs a letter, which "1:" lacks,
    // and a separator after the colon, which "C:x" lacks. Two leading separators, even of
    // different kinds, make a UNC or device path.
    const std::vector<Case> cases = {
        {u"C:\\x"_s, true, true, false},
        {u"z:/x"_s, true, true, false},
        {u"C:"_s, false, false, false},
        {u"C:x"_s, false, false, false},
        {u"1:\\x"_s, false, false, false},
        {u"\\x"_s, true, false, false},
        {u"/x"_s, true, false, false},
        {u"\\\\server\\share"_s, true, false, true},
        {u"//server/share"_s, true, false, true},
        {u"\\/server"_s, true, false, true},
        {u"\\\\?\\C:\\x"_s, true, false, true},
        {u"\\\\.\\pipe\\x"_s, true, false, true},
        {u"x\\y"_s, false, false, false},
        {u""_s, false, false, false},
    };
    for (const auto& c : cases) {
        const std::string name = c.path.toStdString();
        EXPECT_EQ(winpath::isAbsolute(c.path), c.absolute) << name;
        EXPECT_EQ(winpath::isDriveAbsolute(c.path), c.driveAbsolute) << name;
        EXPECT_EQ(winpath::isUncOrDevice(c.path), c.uncOrDevice) << name;
    }
}

TEST(WindowsPath, Roots) {
    // Roots come back with backslashes and the drive letter's case kept. "c:x" gives "c:" without
    // a separator, which sets it apart from c:\, and a relative path gives an empty root.
    const std::vector<Pair> cases = {
        {u"c:/x"_s, u"c:\\"_s},
        {u"c:x"_s, u"c:"_s},
        {u"/x"_s, u"\\"_s},
        {u"//server/share/x/y"_s, u"\\\\server\\share"_s},
        {u"\\\\?\\D:\\x"_s, u"\\\\?\\D:\\"_s},
        {u"\\\\.\\pipe\\codex-ipc"_s, u"\\\\.\\pipe"_s},
        {u"x/y"_s, u""_s},
    };
    for (const auto& c : cases)
        EXPECT_EQ(winpath::root(c.input), c.expected) << c.input.toStdString();
}

TEST(WindowsPath, AbsoluteAgainstCurrentFolder) {
    struct Case {
        QString path;
        QString current;
        QString expected;
    };
    const std::vector<Case> cases = {
        {u"a\\b"_s, u"C:\\Work"_s, u"C:\\Work\\a\\b"_s},
        {u"..\\..\\..\\x"_s, u"C:\\Work"_s, u"C:\\x"_s},
        {u""_s, u"C:\\Work\\"_s, u"C:\\Work"_s},
        {u"."_s, u"C:\\"_s, u"C:\\"_s},
        {u"D:\\x"_s, u"C:\\Work"_s, u"D:\\x"_s},
        {u"\\x"_s, u"C:\\Work"_s, u"C:\\x"_s},
        {u"/x"_s, u"\\\\server\\share\\dir"_s, u"\\\\server\\share\\x"_s},
        {u"c:x"_s, u"C:\\Work"_s, u"C:\\Work\\x"_s},
        {u"D:x"_s, u"C:\\Work"_s, u"D:\\x"_s},
        {u"D:"_s, u"C:\\Work"_s, u"D:\\"_s},
        {u"\\\\server\\share\\x"_s, u"C:\\Work"_s, u"\\\\server\\share\\x"_s},
        {u"a\\..\\b"_s, u""_s, u"b"_s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(winpath::absolute(c.path, c.current), c.expected)
            << c.path.toStdString() << " in " << c.current.toStdString();
        // join reads the same way round as a current folder and a path below it.
        EXPECT_EQ(winpath::join(c.current, c.path), c.expected);
    }
}

TEST(WindowsPath, ParentBaseNameAndExtension) {
    struct Case {
        QString path;
        QString parent;
        QString baseName;
        QString extension;
    };
    // A trailing separator does not hide the last name. The extension runs from the last dot of
    // that name, so the dot in dir.d does not count for README; a leading dot starts none, as in
    // ".profile", while "..hidden.md" has ".md". A root is its own parent and has no base name.
    // The parent of ".." is one step further up, "..\..", not ".".
    const std::vector<Case> cases = {
        {u"C:\\a\\b.txt"_s, u"C:\\a"_s, u"b.txt"_s, u".txt"_s},
        {u"C:/a/archive.tar.gz/"_s, u"C:\\a"_s, u"archive.tar.gz"_s, u".gz"_s},
        {u"C:\\a"_s, u"C:\\"_s, u"a"_s, u""_s},
        {u"C:\\"_s, u"C:\\"_s, u""_s, u""_s},
        {u"C:\\a\\.profile"_s, u"C:\\a"_s, u".profile"_s, u""_s},
        {u"C:\\a\\..hidden.md"_s, u"C:\\a"_s, u"..hidden.md"_s, u".md"_s},
        {u"C:\\a\\name."_s, u"C:\\a"_s, u"name."_s, u"."_s},
        {u"C:\\dir.d\\README"_s, u"C:\\dir.d"_s, u"README"_s, u""_s},
        {u"\\\\server\\share\\x.png"_s, u"\\\\server\\share"_s, u"x.png"_s, u".png"_s},
        {u"\\\\server\\share"_s, u"\\\\server\\share"_s, u""_s, u""_s},
        {u"x"_s, u"."_s, u"x"_s, u""_s},
        {u".."_s, u"..\\.."_s, u""_s, u""_s},
        {u"."_s, u"."_s, u""_s, u""_s},
    };
    for (const auto& c : cases) {
        const std::string name = c.path.toStdString();
        EXPECT_EQ(winpath::parent(c.path), c.parent) << name;
        EXPECT_EQ(winpath::baseName(c.path), c.baseName) << name;
        EXPECT_EQ(winpath::extension(c.path), c.extension) << name;
    }
}

TEST(WindowsPath, KeysIgnoreCaseAndSpelling) {
    EXPECT_TRUE(winpath::samePath(u"C:\\Work\\a\\..\\b"_s, u"c:/work/b"_s));
    // The key is the normal form in upper case, so it has no trailing separator. Given a current
    // folder, as on the next line, a relative path is made absolute first.
    EXPECT_EQ(winpath::pathKey(u"C:\\Work\\a\\"_s), u"C:\\WORK\\A"_s);
    EXPECT_EQ(winpath::pathKey(u"Sub\\File.txt"_s, u"c:/work"_s), u"C:\\WORK\\SUB\\FILE.TXT"_s);
    // Upper case one code unit at a time, not only ASCII, as NTFS compares names.
    EXPECT_TRUE(winpath::samePath(u"C:\\ÄRGER\\ΣΟΦΊΑ"_s, u"c:\\ärger\\σοφία"_s));
    struct Pair {
        QString a;
        QString b;
        bool same;
    };
    const Pair pairs[] = {
        // Unicode's lower case makes "k" of the Kelvin sign and "i" of the dotted capital I.
        {u"C:\\\u212A"_s, u"C:\\k"_s, false},
        {u"C:\\\u0130"_s, u"C:\\i"_s, false},
        // "ß" has no single upper-case code unit; "SS" is another name.
        {u"C:\\Straße"_s, u"C:\\STRASSE"_s, false},
        {u"C:\\ÿ"_s, u"C:\\\u0178"_s, true},
        // A code point outside the first plane is compared as it is.
        {u"C:\\\U00010428"_s, u"C:\\\U00010400"_s, false},
        {u"C:\\\U00010428"_s, u"c:\\\U00010428"_s, true},
    };
    for (const Pair& p : pairs)
        EXPECT_EQ(winpath::samePath(p.a, p.b), p.same)
            << p.a.toStdString() << " " << p.b.toStdString();
    // Records keep the lower-cased key with backslashes that project ids were always made of.
    EXPECT_EQ(winpath::recordKey(u"C:/Work/Sub/"_s), u"c:\\work\\sub"_s);
    EXPECT_FALSE(winpath::samePath(u"C:\\a"_s, u"D:\\a"_s));
    EXPECT_FALSE(winpath::samePath(u"C:\\a b"_s, u"C:\\a_b"_s));
    EXPECT_TRUE(winpath::samePath(u"\\\\Server\\Share\\X"_s, u"//server/share/x/"_s));
    // A relative path is not the same as an absolute one without a current folder to join.
    EXPECT_FALSE(winpath::samePath(u"x"_s, u"C:\\x"_s));
    EXPECT_TRUE(winpath::samePath(u"x"_s, u"C:\\x"_s, u"c:\\"_s));

    // "ß" stays itself on both sides, and only the letters around it are folded.
    EXPECT_TRUE(winpath::equalsIgnoringCase(u"Straße"_s, u"STRAßE"_s));
    EXPECT_FALSE(winpath::equalsIgnoringCase(u"abc"_s, u"abd"_s));
}

TEST(WindowsPath, WithinPath) {
    struct Case {
        QString root;
        QString target;
        bool allowRoot;
        bool expected;
    };
    const std::vector<Case> cases = {
        {u"C:\\Work"_s, u"C:\\Work"_s, false, false},
        {u"C:\\Work"_s, u"C:\\Work"_s, true, true},
        {u"C:\\Work"_s, u"c:/work/"_s, true, true},
        {u"C:\\work"_s, u"C:\\workshop\\x"_s, false, false},
        {u"C:\\work"_s, u"C:\\WORK\\x"_s, false, true},
        {u"C:\\work\\"_s, u"C:\\work\\x\\y"_s, false, true},
        {u"C:\\work"_s, u"C:\\work\\x\\..\\..\\other"_s, false, false},
        {u"C:\\work"_s, u"C:\\work\\..\\work\\x"_s, false, true},
        {u"C:\\work"_s, u"C:\\"_s, true, false},
        {u"C:\\"_s, u"C:\\anything\\below"_s, false, true},
        {u"C:\\"_s, u"c:/x"_s, false, true},
        {u"C:\\"_s, u"D:\\x"_s, false, false},
        {u"C:\\"_s, u"C:\\"_s, false, false},
        {u"C:\\"_s, u"C:\\.."_s, true, true},
        {u"\\\\server\\share"_s, u"\\\\server\\share\\x"_s, false, true},
        {u"\\\\server\\share"_s, u"\\\\server\\shared\\x"_s, false, false},
        {u"\\\\server\\share"_s, u"\\\\server\\share\\..\\other\\x"_s, false, true},
        {u"C:\\work"_s, u"\\\\?\\C:\\work\\x"_s, false, false},
        {u"a"_s, u"a\\b"_s, false, true},
        {u"."_s, u"..\\x"_s, false, false},
        {u"."_s, u"x"_s, false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(winpath::withinPath(c.root, c.target, c.allowRoot), c.expected)
            << c.root.toStdString() << " / " << c.target.toStdString() << " allowRoot "
            << c.allowRoot;
    }
    // Relative targets are placed in the current folder first.
    EXPECT_TRUE(winpath::withinPath(u"C:\\Work"_s, u"sub\\x"_s, false, u"c:\\work"_s));
    // ..\x in c:\work becomes c:\x, which lies outside the root.
    EXPECT_FALSE(winpath::withinPath(u"C:\\Work"_s, u"..\\x"_s, false, u"c:\\work"_s));
}

TEST(WindowsPath, RelativePath) {
    struct Case {
        QString from;
        QString to;
        QString expected;
    };
    // The common beginning is dropped, and each segment left in `from` becomes a "..": from
    // c:\work\a\b to c:\work\c, a and b give ..\..\c. Between two drives no such way exists, so
    // the target comes back whole. It does so from ..\a to b as well, where the way back would
    // need the current folder's name.
    const std::vector<Case> cases = {
        {u"c:\\work"_s, u"c:\\work\\sub\\file.txt"_s, u"sub\\file.txt"_s},
        {u"c:\\work"_s, u"c:\\work"_s, u"."_s},
        {u"c:\\work\\a\\b"_s, u"c:\\work\\c"_s, u"..\\..\\c"_s},
        {u"c:\\"_s, u"c:\\x"_s, u"x"_s},
        {u"c:\\x"_s, u"c:\\"_s, u".."_s},
        {u"c:\\x"_s, u"d:\\y"_s, u"d:\\y"_s},
        {u"\\\\s\\share\\a"_s, u"\\\\s\\share\\b"_s, u"..\\b"_s},
        {u"..\\a"_s, u"b"_s, u"b"_s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(winpath::relativePath(c.from, c.to), c.expected)
            << c.from.toStdString() << " -> " << c.to.toStdString();
    }
    // The root joined with the relative path reaches the target again.
    const QString rootKey = winpath::pathKey(u"C:\\Work"_s);
    // Both sides are keys, so C:\Work and c:\WORK agree. The relative part is therefore in upper
    // case, while the root it is joined to keeps its spelling.
    const QString targetKey = winpath::pathKey(u"c:\\WORK\\Sub\\File.txt"_s);
    EXPECT_EQ(winpath::join(u"C:\\Work"_s, winpath::relativePath(rootKey, targetKey)),
              u"C:\\Work\\SUB\\FILE.TXT"_s);
}
