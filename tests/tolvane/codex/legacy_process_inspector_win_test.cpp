// The legacy owner check's questions to Windows: whether a process runs and since when, and
// whether this user owns a folder.
#include "tolvane/codex/legacy_process_inspector.h"

#include "platform/process.h"
#include "testing/test_main/await.h"
#include "testing/windows_child/windows_child.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdint>

using namespace std::chrono_literals;
using testing_support::await;
using tolvane::codex::LegacyProcessState;

namespace {

TEST(LegacyProcessInspectorWin, ThisProcessIsAliveSinceItStarted) {
    auto inspector = tolvane::codex::systemLegacyProcessInspector();
    const auto inspection = await(inspector->inspect(QCoreApplication::applicationPid()));
    EXPECT_EQ(inspection.state, LegacyProcessState::alive);
    ASSERT_TRUE(inspection.creationTime.has_value());
    const QDateTime now = QDateTime::currentDateTimeUtc();
    EXPECT_LE(*inspection.creationTime, now);
    EXPECT_GT(*inspection.creationTime, now.addSecs(-3600));
    // The time must come back in UTC, not merely denote the right instant in local time.
    EXPECT_EQ(inspection.creationTime->offsetFromUtc(), 0);
}

TEST(LegacyProcessInspectorWin, AnEndedProcessIsAbsent) {
    platform::ProcessSpec spec;
    spec.program = QCoreApplication::applicationFilePath();
    // The child is this same test program. With this flag it lists its tests and exits without
    // running them, so it ends by itself and starts no further children.
    spec.arguments = {QStringLiteral("--gtest_list_tests")};
    auto child = await(testing_support::startChild(spec));
    const qint64 pid = child->pid();
    await(child->exitCode(), 60s);
    // Windows keeps a process id in use while a handle to the process is open, so the child object
    // is let go before the question is asked.
    child.reset();
    auto inspector = tolvane::codex::systemLegacyProcessInspector();
    EXPECT_EQ(await(inspector->inspect(pid)).state, LegacyProcessState::absent);
}

TEST(LegacyProcessInspectorWin, IdsNoProcessCanHaveAreUnknown) {
    auto inspector = tolvane::codex::systemLegacyProcessInspector();
    // An id is 32 bits wide on Windows: 1 << 32 cut to that width would be 0, so the range has to
    // be checked before the value is narrowed.
    for (const std::int64_t pid : {std::int64_t(0), std::int64_t(-4), std::int64_t(1) << 32}) {
        SCOPED_TRACE(pid);
        const auto inspection = await(inspector->inspect(pid));
        EXPECT_EQ(inspection.state, LegacyProcessState::unknown);
        EXPECT_FALSE(inspection.creationTime.has_value());
    }
}

TEST(LegacyProcessInspectorWin, AFolderThisUserMadeIsTheirs) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto inspector = tolvane::codex::systemLegacyProcessInspector();
    EXPECT_EQ(await(inspector->directoryOwnedByCurrentUser(dir.path())), true);
    // Qt gives paths with forward slashes; the same folder spelled with backslashes must get the
    // same answer.
    EXPECT_EQ(await(inspector->directoryOwnedByCurrentUser(QDir::toNativeSeparators(dir.path()))),
              true);
    // A missing folder has no owner to compare, so the answer is nullopt and not false.
    EXPECT_EQ(await(inspector->directoryOwnedByCurrentUser(dir.filePath(QStringLiteral("gone")))),
              std::nullopt);
}

} // namespace
