/*
 * Checks how localSourcePath() turns a plain path or a file: URL into a local path, or refuses it.
 * Each table pairs a text with its expected outcome and runs under one explicit set of rules, so
 * Windows and POSIX behaviour are both tested on the same machine.
 */
#include "tolvane/extensions/files/local_source_path.h"

#include "tolvane/extensions/extension_exception.h"

#include "tests/tolvane/extensions/qstring_printer.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using tolvane::extensions::ExtensionException;
using namespace tolvane::extensions::files;

namespace {

// A relative source comes back relative, not joined to the folder given here.
const WindowsPathRules windows{u"C:\\Work"_s};
const PosixPathRules posix{u"/home/me"_s};

// The accepted path, or "!" + the error code.
QString outcome(const QString& text, const PathRules& rules) {
    try {
        return localSourcePath(text, rules);
    } catch (const ExtensionException& error) {
        return u'!' + QString::fromStdString(error.code());
    }
}

struct SourceCase {
    QString text;
    QString outcome;
};

// Refusals share this one code, so a case shows that a text is refused but not why.
const QString kForbidden = u"!image_path_forbidden"_s;

TEST(LocalSourcePath, FollowsWindowsRules) {
    // URLs come back decoded and with backslashes, while plain paths keep their slashes as typed.
    // Encoded separators are refused, since decoding would add path levels: "a%2F..%2Fb.png" would
    // become "a/../b.png". "%FF" is not valid UTF-8, and "D:a.png" depends on the current folder
    // of drive D.
    const SourceCase cases[] = {
        {u"file:///C:/img/a.png"_s, u"C:\\img\\a.png"_s},
        {u"file:///c:/My%20Pictures/%E6%97%A5.png"_s, u"c:\\My Pictures\\日.png"_s},
        {u"file:///C:"_s, u"C:\\"_s},
        {u"file://server/share/a.png"_s, kForbidden},
        {u"file://localhost/C:/a.png"_s, kForbidden},
        {u"file:////server/share/a.png"_s, kForbidden},
        {u"file:///C:/a.png?x=1"_s, kForbidden},
        {u"file:///C:/a.png#top"_s, kForbidden},
        {u"file:///C:/a%5C..%5C..%5Cwindows/x.png"_s, kForbidden},
        {u"file:///C:/a%2F..%2Fb.png"_s, kForbidden},
        {u"file:///C:/a%3Ab.png"_s, kForbidden},
        {u"file:///C:/a%00.png"_s, kForbidden},
        {u"file:///C:/%FF.png"_s, kForbidden},
        {u"file:///etc/a.png"_s, kForbidden},
        {u"file:images/a.png"_s, u"images\\a.png"_s},
        {u"file:"_s, kForbidden},
        {u"file:///C:/a b.png"_s, kForbidden},
        {u"C:\\img\\a.png"_s, u"C:\\img\\a.png"_s},
        {u"C:/img/a.png"_s, u"C:/img/a.png"_s},
        {u"\\\\server\\share\\a.png"_s, kForbidden},
        {u"//server/share/a.png"_s, kForbidden},
        {u"\\/server/a.png"_s, kForbidden},
        {u"\\\\?\\C:\\a.png"_s, kForbidden},
        {u"/etc/a.png"_s, kForbidden},
        {u"\\img\\a.png"_s, kForbidden},
        {u"D:a.png"_s, kForbidden},
        {u"images/a.png"_s, u"images/a.png"_s},
        {u"..\\a.png"_s, u"..\\a.png"_s},
        {u""_s, kForbidden},
        {u"a\u0000.png"_s, kForbidden},
    };
    for (const SourceCase& c : cases)
        EXPECT_EQ(outcome(c.text, windows), c.outcome) << c.text.toStdString();
}

TEST(LocalSourcePath, FollowsPosixRulesForThisMachinesFiles) {
    // A backslash is an ordinary character in a POSIX file name, so "%5C" is decoded here, while
    // "%2F" is still refused. Network-style paths are refused with either kind of slash.
    const SourceCase cases[] = {
        {u"file:///home/me/a.png"_s, u"/home/me/a.png"_s},
        {u"file:///home/me/a%20b%5Cc.png"_s, u"/home/me/a b\\c.png"_s},
        {u"file:///home/me/a%2F..%2F..%2Fetc"_s, kForbidden},
        {u"file://host/a.png"_s, kForbidden},
        {u"/home/me/a.png"_s, u"/home/me/a.png"_s},
        {u"//host/share/a.png"_s, kForbidden},
        {u"\\\\host\\share\\a.png"_s, kForbidden},
        {u"images/a.png"_s, u"images/a.png"_s},
        {u""_s, kForbidden},
    };
    for (const SourceCase& c : cases)
        EXPECT_EQ(outcome(c.text, posix), c.outcome) << c.text.toStdString();
}

} // namespace
