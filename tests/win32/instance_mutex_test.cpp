#include "platform/win32/instance_mutex.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>

namespace pelvaro::win32_tests {
namespace {

using platform::win32::UniqueHandle;

// What another process finds: the child's exit code is 1 when an instance held the mutex.
DWORD heldForAnotherProcess(const std::wstring& name) {
    const PROCESS_INFORMATION started = startProcess(
        L"\"" + besideThisProgram(L"win32_test_child.exe") + L"\" mutex " + name, false);
    const UniqueHandle process(started.hProcess);
    const UniqueHandle thread(started.hThread);
    EXPECT_EQ(::WaitForSingleObject(process.get(), 10'000), WAIT_OBJECT_0);
    DWORD code = 99;
    ::GetExitCodeProcess(process.get(), &code);
    return code;
}

TEST(InstanceMutex, theFirstHolderMakesLaterOnesSeeAnInstanceUntilItEnds) {
    const std::wstring name = L"Local\\" + uniqueName(L"pelvaro-instance-");
    auto first = platform::win32::createInstanceMutex(name);
    ASSERT_TRUE(first.handle);
    EXPECT_FALSE(first.heldElsewhere);
    EXPECT_EQ(heldForAnotherProcess(name), 1u);

    first.handle.reset();
    EXPECT_EQ(heldForAnotherProcess(name), 0u);
    auto again = platform::win32::createInstanceMutex(name);
    EXPECT_TRUE(again.handle);
    EXPECT_FALSE(again.heldElsewhere);
}

TEST(InstanceMutex, aNameTheSystemRefusesGivesNoMutexAndNoInstance) {
    // A backslash after "Local\" names a folder of objects that does not exist.
    const auto refused =
        platform::win32::createInstanceMutex(L"Local\\missing\\" + uniqueName(L"x-"));
    EXPECT_FALSE(refused.handle);
    EXPECT_FALSE(refused.heldElsewhere);
}

} // namespace
} // namespace pelvaro::win32_tests
