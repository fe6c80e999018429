/*
 * Checks what can be learnt about a process from its id, and about who owns a folder. A helper
 * program is started, inspected while it sleeps, ended and inspected again, with its creation time
 * held against nowMillis() readings taken before and after.
 */
#include "platform/win32/process_queries.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>

namespace pelvaro::win32_tests {
namespace {

using platform::win32::ProcessState;
using platform::win32::UniqueHandle;

std::int64_t nowMillis() {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    // FILETIME counts ticks of 100 ns from 1601. Dividing by 10,000 gives milliseconds and the
    // subtraction moves the zero to 1970, so 116,444,736,000,000,000 ticks become 0.
    const auto ticks = std::int64_t((std::uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    return ticks / 10'000 - 11'644'473'600'000;
}

TEST(ProcessQueries, aRunningProcessIsAliveWithItsStartAndAnEndedOneIsAbsent) {
    const std::int64_t before = nowMillis();
    const PROCESS_INFORMATION started =
        startProcess(L"\"" + besideThisProgram(L"win32_test_child.exe") + L"\" sleep", false);
    const UniqueHandle process(started.hProcess);
    const UniqueHandle thread(started.hThread);

    const auto alive = platform::win32::inspectProcess(started.dwProcessId);
    EXPECT_EQ(alive.state, ProcessState::alive);
    ASSERT_TRUE(alive.creationMillis);
    EXPECT_GE(*alive.creationMillis, before - 2'000);
    EXPECT_LE(*alive.creationMillis, nowMillis() + 2'000);

    ASSERT_TRUE(::TerminateProcess(process.get(), 3));
    // TerminateProcess can return before the process has ended, so the second inspection has to
    // wait for the handle.
    ASSERT_EQ(::WaitForSingleObject(process.get(), 10'000), WAIT_OBJECT_0);
    // Its handle keeps the ended process known to the system.
    EXPECT_EQ(platform::win32::inspectProcess(started.dwProcessId).state, ProcessState::absent);
}

TEST(ProcessQueries, idsOutOfRangeAreUnknown) {
    // The last id is one that a cut to 32 bits would turn into 0.
    for (const std::int64_t pid : {std::int64_t(0), std::int64_t(-1), std::int64_t(1) << 32}) {
        const auto inspection = platform::win32::inspectProcess(pid);
        EXPECT_EQ(inspection.state, ProcessState::unknown) << pid;
        EXPECT_FALSE(inspection.creationMillis);
    }
    EXPECT_EQ(platform::win32::inspectProcess(::GetCurrentProcessId()).state, ProcessState::alive);
}

TEST(ProcessQueries, aFolderMadeByThisUserIsOwnedByItAndAMissingOneIsNotKnown) {
    TemporaryFolder folder;
    EXPECT_EQ(platform::win32::ownedByCurrentUser(folder.path()), true);
    // nullopt keeps an owner that could not be read apart from false.
    EXPECT_EQ(platform::win32::ownedByCurrentUser(folder.file(L"missing")), std::nullopt);
}

} // namespace
} // namespace pelvaro::win32_tests
