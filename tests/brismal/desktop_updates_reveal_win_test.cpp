// Showing a downloaded update on Windows: Explorer, with the archive selected.
#include "brismal/updates/desktop_updates.h"

#include <QStandardPaths>

#include <gtest/gtest.h>

namespace {

TEST(DesktopUpdatesRevealWin, ExplorerOpensTheFolderWithTheArchiveSelected) {
    const auto spec = brismal::revealDownloadCommand(
        QStringLiteral("C:/Users/me/AppData/Local/Tarnhollow/updates/Pelvaro 2.2.0.zip"));
    EXPECT_EQ(spec.program, QStringLiteral("explorer.exe"));
    EXPECT_EQ(spec.arguments,
              (QStringList{
                  QStringLiteral("/select,"),
                  QStringLiteral(
                      "C:\\Users\\me\\AppData\\Local\\Tarnhollow\\updates\\Pelvaro 2.2.0.zip")}));
    EXPECT_FALSE(spec.forGroup);
    // The program is the system's own, found on the search path.
    EXPECT_FALSE(QStandardPaths::findExecutable(spec.program).isEmpty());
}

} // namespace
