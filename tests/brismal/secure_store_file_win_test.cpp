// The secure store's file on Windows: its folder in the roaming profile, and the file replaced
// whole inside folders made on the way.
#include "brismal/runtime/secure_store_file.h"

#include "platform/file_system.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SecureStoreFolderWin, IsTheCompanyAndProductInTheRoamingApplicationDataFolder) {
    // The shell's folder, which the environment names too.
    const QString roaming = QDir::fromNativeSeparators(qEnvironmentVariable("APPDATA"));
    // An empty value would leave only the two folder names to compare with.
    ASSERT_FALSE(roaming.isEmpty());
    // Compared without regard to case, as Windows paths are, since the two sources may spell the
    // profile's path differently. The next check holds the program's own two folder names to their
    // exact case.
    EXPECT_EQ(brismal::defaultSecureStoreFolder().toLower(),
              (roaming + QStringLiteral("/Tarnhollow/Pelvaro")).toLower());
    EXPECT_TRUE(
        brismal::defaultSecureStoreFolder().endsWith(QStringLiteral("/Tarnhollow/Pelvaro")));
}

TEST(SecureStoreFileWin, AReplacementMakesTheFoldersAndIsReadBackWhole) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("Tarnhollow/Pelvaro/secure_store.bin"));
    const std::string first(100'000, '\x01');
    // Eight bytes after 100,000: a file written over in place without being cut short would keep
    // 99,992 old bytes and fail the comparison. The zero at the front also shows that reading does
    // not stop there.
    const std::string second("\0sealed\xff", 8);
    brismal::replaceSecureStoreFile(path, first);
    EXPECT_EQ(brismal::readSecureStoreFile(path), first);
    brismal::replaceSecureStoreFile(path, second);
    EXPECT_EQ(brismal::readSecureStoreFile(path), second);
    // Nothing else may be left beside the store, such as a temporary file used on the way.
    EXPECT_EQ(QDir(QFileInfo(path).path()).entryList(QDir::Files),
              QStringList{QStringLiteral("secure_store.bin")});
}

TEST(SecureStoreFileWin, AFileInTheWayOfItsFolderFailsTheReplacement) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // An empty file takes the name of the first folder, so the folders cannot be made. It is
    // closed again so that its existence, not an open handle, causes the failure.
    QFile blocker(dir.filePath(QStringLiteral("Tarnhollow")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_THROW(brismal::replaceSecureStoreFile(
                     dir.filePath(QStringLiteral("Tarnhollow/Pelvaro/secure_store.bin")), "x"),
                 platform::FileSystemError);
}

} // namespace
