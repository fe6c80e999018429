// Which files count as native programs on Windows: PE images, on the real file system.
#include "tolvane/codex/native_executable.h"

#include "testing/test_main/write_file.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using tolvane::codex::ExecutablePlatform;
using tolvane::codex::nativeExecutablePath;

// Uses the running test program as a known PE image that must be accepted, then puts four paths
// through the same check that must be refused: a wrong name, wrong content, a folder and a missing
// file.
TEST(NativeExecutableWin, ThisProgramIsAWindowsExecutableAndOtherFilesAreNot) {
    EXPECT_EQ(tolvane::codex::hostExecutablePlatform(), ExecutablePlatform::Windows);
    const QString self = QCoreApplication::applicationFilePath();
    const auto found = nativeExecutablePath(self);
    ASSERT_TRUE(found.has_value());
    // Sizes are compared instead of paths, so the result may spell the same file differently.
    EXPECT_EQ(QFileInfo(*found).size(), QFileInfo(self).size());
    EXPECT_EQ(nativeExecutablePath(self, ExecutablePlatform::Linux), std::nullopt);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString script = dir.filePath(QStringLiteral("codex.cmd"));
    const QString text = dir.filePath(QStringLiteral("codex.exe"));
    // Real image bytes under a .cmd name. The text file is the reverse, script bytes under .exe,
    // so a check of the name alone or the content alone would let one of them through.
    QFile::copy(self, script);
    testing_support::writeFile(text, "@echo off\r\n");
    for (const QString& path :
         {script, text, dir.path(), dir.filePath(QStringLiteral("none.exe"))}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(nativeExecutablePath(path), std::nullopt);
    }
}

} // namespace
