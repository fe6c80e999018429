#include "tolvane/extensions/files/safe_file_name.h"

#include "tests/tolvane/extensions/qstring_printer.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using tolvane::extensions::files::safeFileName;

namespace {

QString repeat(const QString& piece, int count) {
    return piece.repeated(count);
}

qsizetype bytes(const QString& text) {
    return text.toUtf8().size();
}

struct NameCase {
    QString name;
    QString safe;
};

TEST(SafeFileName, CleansWhatAPhoneSends) {
    const NameCase cases[] = {
        {u"../../notes.txt"_s, u"notes.txt"_s},
        {u"C:\\Users\\me\\photo.JPG"_s, u"photo.JPG"_s},
        {u"a:b*c?.png"_s, u"a_b_c_.png"_s},
        {u"q\"<>|.txt"_s, u"q____.txt"_s},
        {u"tab\there\x7f\u0085\u009f.txt"_s, u"tab_here___.txt"_s},
        {u"  padded name.txt  "_s, u"padded name.txt"_s},
        // Control characters become "_" before the white space goes.
        {u"\tname.txt\t"_s, u"_name.txt_"_s},
        {u"  "_s, u"upload"_s},
        {u""_s, u"upload"_s},
        {u"."_s, u"upload"_s},
        {u".."_s, u"upload"_s},
        {u"dir/"_s, u"upload"_s},
        {u"CON.txt"_s, u"_CON.txt"_s},
        {u"con"_s, u"_con"_s},
        {u"Aux.txt"_s, u"_Aux.txt"_s},
        {u"LPT3.tar.gz"_s, u"_LPT3.tar.gz"_s},
        {u"nul."_s, u"_nul_"_s},
        {u"COM\u00B9"_s, u"_COM\u00B9"_s},
        {u"com\u00B2.log"_s, u"_com\u00B2.log"_s},
        {u"LPT\u00B3"_s, u"_LPT\u00B3"_s},
        {u"CONIN$"_s, u"_CONIN$"_s},
        {u"conout$.txt"_s, u"_conout$.txt"_s},
        {u"COM\u2074"_s, u"COM\u2074"_s},
        {u"CONIN$x"_s, u"CONIN$x"_s},
        {u"COM10"_s, u"COM10"_s},
        {u"CONSOLE"_s, u"CONSOLE"_s},
        {u"COM0.txt"_s, u"COM0.txt"_s},
        {u"name. ."_s, u"name_"_s},
        {u"..."_s, u"_"_s},
        {u"trailing   "_s, u"trailing"_s},
        {u".profile"_s, u".profile"_s},
        {u"日本語.txt"_s, u"日本語.txt"_s},
    };
    for (const NameCase& c : cases)
        EXPECT_EQ(safeFileName(c.name), c.safe) << c.name.toStdString();
}

TEST(SafeFileName, CutsLongNamesToTwoHundredFiftyFiveBytesBeforeTheExtension) {
    const QString letters = repeat(u"a"_s, 300);
    EXPECT_EQ(safeFileName(letters + u".txt"_s), repeat(u"a"_s, 251) + u".txt"_s);

    const QString threeByte = u"語"_s;
    EXPECT_EQ(safeFileName(repeat(threeByte, 100) + u".md"_s), repeat(threeByte, 84) + u".md"_s);

    // A surrogate pair is one code point of four bytes and is never split.
    const QString emoji = u"😀"_s;
    const QString cut = safeFileName(repeat(emoji, 70) + u".png"_s);
    EXPECT_EQ(cut, repeat(emoji, 62) + u".png"_s);
    EXPECT_EQ(bytes(cut), 252);

    // Without an extension, or with one of 255 bytes or more, the whole name is cut.
    EXPECT_EQ(safeFileName(letters), repeat(u"a"_s, 255));
    EXPECT_EQ(safeFileName(u"x."_s + letters), u"x."_s + repeat(u"a"_s, 253));
}

TEST(SafeFileName, NeverEndsInADotOrSpaceOrNamesADeviceAfterTheCut) {
    const NameCase cases[] = {
        // The cut lands right after an inner space or dot, with no extension to follow.
        {repeat(u"a"_s, 254) + u" "_s + repeat(u"b"_s, 20), repeat(u"a"_s, 254) + u"_"_s},
        {u"."_s + repeat(u" "_s, 300) + u"x"_s, u"_"_s},
        {repeat(u"a"_s, 253) + u". ."_s + repeat(u"c"_s, 300), repeat(u"a"_s, 253) + u"_"_s},
        // The cut leaves only a device name before a long extension.
        {u"CONx."_s + repeat(u"e"_s, 251), u"_CO."_s + repeat(u"e"_s, 251)},
        {u"lpt1z."_s + repeat(u"e"_s, 250), u"_lpt."_s + repeat(u"e"_s, 250)},
    };
    for (const NameCase& c : cases) {
        const QString safe = safeFileName(c.name);
        EXPECT_EQ(safe, c.safe) << c.name.toStdString();
        EXPECT_LE(bytes(safe), 255) << c.name.toStdString();
        EXPECT_FALSE(safe.endsWith(u'.') || safe.endsWith(u' ')) << safe.toStdString();
        // A safe name is a fixed point: nothing in it needs cleaning any more.
        EXPECT_EQ(safeFileName(safe), safe) << safe.toStdString();
    }
}

} // namespace
