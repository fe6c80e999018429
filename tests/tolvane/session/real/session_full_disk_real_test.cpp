// Archive and deletion on a full disk over the real Codex CLI: the requests fail, the phones are
// told nothing, and both agents go on working once space is back, also after a restart.
#include "testing/stored_writes/private_tmpfs.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Starts the writer program on a data folder inside a temporary folder and compares the lines it
// prints with a fixed list. The agents, the filling of the disk and the restarts all happen in
// that program; the test supplies the place and judges the outcome.
TEST(SessionFullDiskReal, AnAgentWhoseArchiveOrDeletionFailedOnAFullDiskStaysUsable) {
    QTemporaryDir base(
        QDir(QStringLiteral(PELVARO_TEST_HOMES)).filePath(QStringLiteral("disk-XXXXXX")));
    ASSERT_TRUE(base.isValid());
    const QStringList steps =
        testing_stored::fullDiskSteps(QStringLiteral(PELVARO_SESSION_FULL_DISK_WRITER),
                                      QDir(base.path()).filePath(QStringLiteral("data")));
    // "no code" stands for a request that failed without a failure code, "no failure" for one that
    // succeeded. Agent a3 is neither archived nor deleted, so its lines show how an untouched
    // agent fares in the same rounds.
    const std::vector<std::string> expected = {
        "turn a1: no failure",
        "turn a2: no failure",
        "turn a3: no failure",
        "full archive a1: no code",
        "full archive a1 told: none",
        "full delete a2: no code",
        "full delete a2 told: none",
        "freed turn a1: no failure",
        "freed rename a1: no failure",
        "freed turn a2: no failure",
        "freed rename a2: no failure",
        "freed turn a3: no failure",
        "freed rename a3: no failure",
        "restarted turn a1: no failure",
        "restarted rename a1: no failure",
        "restarted turn a2: no failure",
        "restarted rename a2: no failure",
        "restarted turn a3: no failure",
        "restarted rename a3: no failure",
        "archive a1: no failure",
        "archive a1 told: agent_archived agent_update(archived)",
        "delete a2: no failure",
        "delete a2 told: agent_deleted",
        "after a restart: a1 kept, a2 gone",
    };
    std::vector<std::string> printed;
    for (const QString& step : steps)
        printed.push_back(step.toStdString());
    // Comparing whole lists makes order, missing lines and extra lines count. An early end of the
    // writer, such as its "no Codex home" line, fails here too.
    EXPECT_EQ(printed, expected);
}
