/*
 * Checks that a kill-on-close job takes down a child process together with the grandchild it
 * starts. The child writes both process ids to a file, which the test polls to learn that the tree
 * is running.
 */
#include "platform/errors.h"
#include "platform/win32/job_object.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace pelvaro::win32_tests {
namespace {

using platform::win32::UniqueHandle;

struct Tree {
    DWORD child = 0;
    DWORD grandchild = 0;
};

// Gives nothing until both numbers can be read, so a missing or half-written file just means
// another poll.
std::optional<Tree> readTree(const std::wstring& file) {
    std::ifstream in{std::filesystem::path(file)};
    Tree tree;
    if (!(in >> tree.child >> tree.grandchild))
        return std::nullopt;
    return tree;
}

bool ended(HANDLE process, DWORD millis) {
    return ::WaitForSingleObject(process, millis) == WAIT_OBJECT_0;
}

TEST(JobObject, aSuspendedChildRunsOnlyOnceInItsJobAndItsTreeEndsWithTheJob) {
    TemporaryFolder folder;
    const std::wstring file = folder.file(L"tree.txt");
    const PROCESS_INFORMATION started = startProcess(
        L"\"" + besideThisProgram(L"win32_test_child.exe") + L"\" tree \"" + file + L"\"", true);
    const UniqueHandle child(started.hProcess);
    const UniqueHandle mainThread(started.hThread);

    // Suspended, it has started nothing that could leave the job.
    ::Sleep(300);
    EXPECT_FALSE(readTree(file));

    // The child must join the job before it is resumed: a grandchild started earlier would be
    // outside the job and outlive it.
    UniqueHandle job = platform::win32::attachToKillOnCloseJob(started.dwProcessId);
    platform::win32::resumeProcess(started.dwProcessId);
    std::optional<Tree> tree;
    ASSERT_TRUE(waitUntil([&] { return (tree = readTree(file)).has_value(); }));
    EXPECT_EQ(tree->child, started.dwProcessId);
    // The handle is opened while the grandchild is alive, so the later wait concerns this very
    // process even if its id is reused.
    const UniqueHandle grandchild(::OpenProcess(SYNCHRONIZE, FALSE, tree->grandchild));
    ASSERT_TRUE(grandchild);
    EXPECT_FALSE(ended(child.get(), 0));
    EXPECT_FALSE(ended(grandchild.get(), 0));

    job.reset();
    EXPECT_TRUE(ended(child.get(), 10'000));
    EXPECT_TRUE(ended(grandchild.get(), 10'000));
}

TEST(JobObject, aProcessThatCannotBeOpenedIsRefused) {
    // The id 0 names no process that may be opened.
    EXPECT_THROW(platform::win32::attachToKillOnCloseJob(0), platform::SystemError);
}

} // namespace
} // namespace pelvaro::win32_tests
