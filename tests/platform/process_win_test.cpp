// The child processes' group on Windows: the kill-on-close job the child runs in from its first
// instruction, and what closing it ends.
#include "platform/process.h"

#include "platform/win32/process_queries.h"
#include "testing/test_main/await.h"
#include "testing/windows_child/windows_child.h"

#include <QByteArray>
#include <QList>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using platform::win32::ProcessState;
using testing_support::await;
using testing_support::waitFor;

namespace {

bool ended(qint64 pid) {
    return platform::win32::inspectProcess(pid).state == ProcessState::absent;
}

TEST(ProcessGroupWin, ClosingTheGroupEndsTheChildAndWhatItStarted) {
    QByteArray output;
    platform::ProcessSpec spec;
    spec.program = testing_support::windowsChildPath();
    spec.arguments = {QStringLiteral("tree")};
    spec.forGroup = true;
    platform::ProcessHandlers handlers;
    handlers.onOutput = [&](const QByteArray& bytes) { output += bytes; };
    auto child = await(testing_support::startChild(spec, handlers));
    auto group = platform::ProcessGroup::adopt(*child);
    // The child runs only once adopted: its first line comes after the adoption.
    ASSERT_TRUE(waitFor([&] { return output.contains('\n'); }));
    const QList<QByteArray> pids = output.trimmed().split(' ');
    ASSERT_EQ(pids.size(), 2);
    EXPECT_EQ(pids[0].toLongLong(), child->pid());
    const qint64 grandchild = pids[1].toLongLong();
    EXPECT_EQ(platform::win32::inspectProcess(grandchild).state, ProcessState::alive);

    group->close();
    // Whatever code the job's end gives it, the child exits.
    await(child->exitCode(), 60s);
    EXPECT_FALSE(child->running());
    EXPECT_TRUE(waitFor([&] { return ended(grandchild); }));
}

TEST(ProcessGroupWin, DestroyingTheChildEndsIt) {
    platform::ProcessSpec spec;
    spec.program = testing_support::windowsChildPath();
    spec.arguments = {QStringLiteral("sleep")};
    auto child = await(testing_support::startChild(spec));
    const qint64 pid = child->pid();
    EXPECT_EQ(platform::win32::inspectProcess(pid).state, ProcessState::alive);
    child.reset();
    EXPECT_TRUE(waitFor([&] { return ended(pid); }));
}

} // namespace
