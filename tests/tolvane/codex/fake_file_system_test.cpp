// The Windows walk's tests stand on this tree, so its path rules are pinned down here.
#include "testing/fake_file_system/fake_file_system.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using platform::EntryType;
using platform::FileSystemError;
using testing_support::FakeFileSystem;

// Links are followed differently by each query. entryType() follows links on the way but reports
// the last part as it is, targetType() follows that one too, and canonicalPath() resolves
// everything and restores the stored spelling.
TEST(FakeFileSystem, FollowsWindowsPathRules) {
    FakeFileSystem fs(u"C:\\Work"_s);
    fs.addFile(u"C:\\Program Files\\Codex\\codex.exe"_s, "x");
    // A relative target counts from the folder of the link, here C:\Links, not from the working
    // folder.
    fs.addLink(u"C:\\Links\\codex.exe"_s, u"..\\Program Files\\Codex\\codex.exe"_s);
    fs.addLink(u"C:\\Links\\Codex"_s, u"C:\\Program Files\\Codex"_s);
    fs.addLink(u"C:\\Links\\dangling.exe"_s, u"D:\\gone.exe"_s);
    fs.addLink(u"C:\\Loop\\a"_s, u"b"_s);
    fs.addLink(u"C:\\Loop\\b"_s, u"a"_s);
    fs.addFile(u"C:\\Work\\here.exe"_s, "y");

    EXPECT_EQ(fs.canonicalPath(u"c:/program files/CODEX/Codex.EXE"_s),
              u"C:\\Program Files\\Codex\\codex.exe"_s);
    EXPECT_EQ(fs.canonicalPath(u"C:\\Links\\codex.exe"_s),
              u"C:\\Program Files\\Codex\\codex.exe"_s);
    EXPECT_EQ(fs.canonicalPath(u"C:\\Links\\codex\\..\\Codex\\codex.exe"_s),
              u"C:\\Program Files\\Codex\\codex.exe"_s);
    EXPECT_EQ(fs.canonicalPath(u"here.exe"_s), u"C:\\Work\\here.exe"_s);
    EXPECT_EQ(fs.entryType(u"C:\\Links\\codex.exe"_s), EntryType::link);
    EXPECT_EQ(fs.targetType(u"C:\\Links\\codex.exe"_s), EntryType::file);
    EXPECT_EQ(fs.entryType(u"C:\\Links\\Codex\\codex.exe"_s), EntryType::file);
    EXPECT_EQ(fs.entryType(u"C:\\Links\\dangling.exe"_s), EntryType::link);
    // A target that does not exist is an answer here, while canonicalPath() throws for the same
    // link. A loop has no end to report, so targetType() throws for it.
    EXPECT_EQ(fs.targetType(u"C:\\Links\\dangling.exe"_s), EntryType::missing);
    EXPECT_EQ(fs.targetType(u"C:\\Program Files\\Codex\\codex.exe\\x"_s), EntryType::missing);
    EXPECT_THROW(fs.canonicalPath(u"C:\\Links\\dangling.exe"_s), FileSystemError);
    EXPECT_THROW(fs.targetType(u"C:\\Loop\\a"_s), FileSystemError);
}

// zeta is listed before alpha.txt because it was added first, not sorted by name.
TEST(FakeFileSystem, ListsInCreationOrderAndInjectsFailures) {
    FakeFileSystem fs;
    fs.addFolder(u"C:\\F\\zeta"_s);
    fs.addFile(u"C:\\F\\alpha.txt"_s, "a");
    fs.addLink(u"C:\\F\\link"_s, u"zeta"_s);
    const auto entries = fs.listFolder(u"c:\\f"_s);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, u"zeta"_s);
    EXPECT_EQ(entries[0].type, EntryType::folder);
    EXPECT_EQ(entries[1].type, EntryType::file);
    EXPECT_EQ(entries[2].type, EntryType::link);
    EXPECT_THROW(fs.listFolder(u"C:\\F\\alpha.txt"_s), FileSystemError);

    // A failure set on a folder also hits paths below it.
    fs.failOn(u"C:\\F"_s);
    EXPECT_THROW(fs.entryType(u"C:\\F\\zeta"_s), FileSystemError);

    FakeFileSystem files;
    files.addFile(u"C:\\a.bin"_s, "0123456789");
    {
        // The handle closes with this scope, which brings the open count back to 0.
        auto file = files.openForReading(u"C:\\A.BIN"_s);
        EXPECT_EQ(files.openFiles(), 1);
        // Only two of the four bytes exist at offset 8, so the read comes back short.
        // largestRead() still gives 4, the size asked for.
        EXPECT_EQ(file->readAt(8, 4), QByteArray("89"));
    }
    EXPECT_EQ(files.openFiles(), 0);
    EXPECT_EQ(files.largestRead(), 4);
}
