/*
 * Checks the form of the identifiers from newUuid() and that 200 of them are all different.
 */
#include "tolvane/extensions/files/new_uuid.h"

#include <QRegularExpression>
#include <QSet>

#include "tests/tolvane/extensions/qstring_printer.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

TEST(NewUuid, IsARandomVersionFourUuidInLowerCaseHex) {
    // The fixed 4 is the version digit; [89ab] holds the variant, whose top two bits are 10.
    const QRegularExpression shape(
        u"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"_s);
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const QString uuid = tolvane::extensions::files::newUuid();
        EXPECT_TRUE(shape.match(uuid).hasMatch()) << uuid.toStdString();
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 200);
}

} // namespace
