/*
 * Checks where the secure store's folder lies on POSIX, what reading its file gives in each
 * condition, and how a file is moved out of the way. The folder tests set the two environment
 * variables the answer depends on, for the length of a scope. The others work on real files in a
 * temporary folder of their own, with one helper writing the bytes that are then read or moved.
 */
#include "brismal/runtime/secure_store_file.h"

#include "platform/file_system.h"
#include "testing/test_main/scoped_variable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <set>

#include <optional>
#include <string>
#include <vector>

namespace {

using testing_support::ScopedVariable;

#if defined(__unix__)
// The folder on POSIX; secure_store_file_win_test.cpp has the one of Windows.
TEST(SecureStoreFolder, IsTheCompanyAndProductInTheUsersDataFolder) {
    // `std::nullopt` stands for a variable that is not set, which differs from one set to an empty
    // string. The cases show that both lead to the folder under HOME.
    struct Case {
        std::optional<QByteArray> dataHome;
        std::optional<QByteArray> home;
        QString folder;
    };
    // An absolute data folder wins over HOME: "/x/data" is used and "/h" plays no part. Otherwise
    // ".local/share" under HOME takes its place.
    const std::vector<Case> cases = {
        {"/x/data", "/h", QStringLiteral("/x/data/Tarnhollow/Pelvaro")},
        {std::nullopt, "/h", QStringLiteral("/h/.local/share/Tarnhollow/Pelvaro")},
        // A relative data folder is no folder at all.
        {"relative", "/h", QStringLiteral("/h/.local/share/Tarnhollow/Pelvaro")},
        {"", "/h", QStringLiteral("/h/.local/share/Tarnhollow/Pelvaro")},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.folder.toStdString());
        const ScopedVariable dataHome("XDG_DATA_HOME", item.dataHome);
        const ScopedVariable home("HOME", item.home);
        EXPECT_EQ(brismal::defaultSecureStoreFolder(), item.folder);
    }
}

TEST(SecureStoreFolder, FailsWithoutAnyUserFolder) {
    const ScopedVariable dataHome("XDG_DATA_HOME", std::nullopt);
    const ScopedVariable home("HOME", std::nullopt);
    EXPECT_THROW(brismal::defaultSecureStoreFolder(), platform::FileSystemError);
}

TEST(SecureStoreFolder, FailsWhenHomeIsRelative) {
    const ScopedVariable dataHome("XDG_DATA_HOME", std::nullopt);
    // A relative HOME is not resolved against the working directory, which would make the store's
    // place depend on where the program was started.
    const ScopedVariable home("HOME", "relative/home");
    EXPECT_THROW(brismal::defaultSecureStoreFolder(), platform::FileSystemError);
}
#endif

void putFile(const QString& path, const QByteArray& bytes) {
    // The file is closed, and so flushed, as it goes out of scope, before the caller reads or
    // moves it.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Three outcomes are kept apart: no file gives none, an empty file gives an empty string, and a
// path that cannot be read throws. A caller can thus tell a store that was never written from one
// it failed to read.
TEST(SecureStoreFileRead, GivesNoneOnlyWhenThereIsNoFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    EXPECT_EQ(brismal::readSecureStoreFile(dir.filePath(QStringLiteral("absent"))), std::nullopt);
    EXPECT_EQ(brismal::readSecureStoreFile(dir.filePath(QStringLiteral("no/such/folder/file"))),
              std::nullopt);

    // The length is given because the bytes start with a zero: 1 + 6 + 1 + 6 + 1 = 15. Without it
    // the array would end at that first zero and be empty.
    const QByteArray bytes("\0sealed\xff bytes\0", 15);
    putFile(dir.filePath(QStringLiteral("store")), bytes);
    EXPECT_EQ(brismal::readSecureStoreFile(dir.filePath(QStringLiteral("store"))),
              bytes.toStdString());
    putFile(dir.filePath(QStringLiteral("empty")), QByteArray());
    EXPECT_EQ(brismal::readSecureStoreFile(dir.filePath(QStringLiteral("empty"))), std::string());

    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    EXPECT_THROW(brismal::readSecureStoreFile(dir.filePath(QStringLiteral("folder"))),
                 platform::FileSystemError);
    // A file where a folder of the path should be.
    EXPECT_THROW(brismal::readSecureStoreFile(dir.filePath(QStringLiteral("store/inside"))),
                 platform::FileSystemError);
}

TEST(SecureStoreFileAside, EveryMoveGetsANameOfItsOwn) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("secure_store.bin"));
    // Quick enough that several moves fall within one clock tick and their names would clash.
    constexpr int moves = 20;
    std::vector<QString> moved;
    for (int i = 0; i < moves; ++i) {
        // Each file holds its own number, so the contents show later which move it came from.
        putFile(path, QByteArray::number(i));
        moved.push_back(brismal::moveSecureStoreFileAside(path));
        EXPECT_FALSE(QFileInfo::exists(path));
        EXPECT_TRUE(moved.back().startsWith(path + QStringLiteral(".unreadable-")))
            << moved.back().toStdString();
    }
    EXPECT_EQ(std::set<QString>(moved.begin(), moved.end()).size(), std::size_t(moves));
    // Had a later move landed on an earlier file, that file would hold the wrong number here.
    for (int i = 0; i < moves; ++i) {
        QFile file(moved[std::size_t(i)]);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), QByteArray::number(i));
    }
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), moves);

    // The last move left nothing at the path, and moving a missing file is an error.
    EXPECT_THROW(brismal::moveSecureStoreFileAside(path), platform::FileSystemError);
}

} // namespace
