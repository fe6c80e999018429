#include "tests/tolvane/session/session_store_fixture.h"

#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

namespace session_store_testing {
namespace {

using testing_support::await;

// A link named sessions.json.pending in the data folder, to a file outside it or to where none
// is yet: a save opening the name as it stands would write every agent record there, and
// sessions.json become the link.
TEST_F(SessionStoreTest, ASaveNeverWritesThroughALinkAtThePendingName) {
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    const QString existing = outside.filePath(QStringLiteral("existing.json"));
    writeBytes(existing, "outside");
    const QString absent = outside.filePath(QStringLiteral("absent.json"));
    for (const QString& linked : {existing, absent}) {
        SCOPED_TRACE(linked.toStdString());
        ASSERT_EQ(::symlink(QFile::encodeName(linked).constData(),
                            QFile::encodeName(pendingPath()).constData()),
                  0);
        SessionStore store(folder());
        await(store.load());
        store.agents().insertOrAssign("a", json::object{{"id", "a"}});
        await(store.save());
        closeQuietly(store);

        struct stat status {};
        ASSERT_EQ(::lstat(QFile::encodeName(sessionsPath()).constData(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(sessionsObject().at("agents").as_array().size(), 1u);
        EXPECT_FALSE(QFileInfo::exists(pendingPath()));
        EXPECT_FALSE(QFileInfo(pendingPath()).isSymLink());
    }
    EXPECT_EQ(readBytes(existing), QByteArray("outside"));
    EXPECT_FALSE(QFileInfo::exists(absent));
}

} // namespace
} // namespace session_store_testing
