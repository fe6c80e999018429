#include "runner/native_process.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <objbase.h>

#include <optional>
#include <thread>

namespace pelvaro::win32_tests {
namespace {

// What a multithreaded start answers: the thread's apartment as it stands, and undone again.
HRESULT multithreadedStart() {
    const HRESULT result = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (SUCCEEDED(result))
        ::CoUninitialize();
    return result;
}

TEST(NativeProcess, makesTheThreadASingleThreadedApartmentAndKeepsItsStreams) {
    HRESULT later = S_OK;
    std::thread([&] {
        const runner::NativeProcess process;
        later = multithreadedStart();
    }).join();
    EXPECT_EQ(later, RPC_E_CHANGED_MODE);
    // The console program's own streams, which the test reports through, stay as they were.
    EXPECT_GE(_fileno(stdout), 0);
    EXPECT_GT(std::fprintf(stdout, "%s", ""), -1);
}

TEST(NativeProcess, leavesTheApartmentItJoinedOnceWhenItGoes) {
    struct Case {
        const char* name;
        // The apartment the thread had before the process was readied, if any.
        std::optional<DWORD> before;
        // What a multithreaded start answers after the process has gone.
        HRESULT after;
    };
    const Case cases[] = {
        {"a fresh thread is left without an apartment", std::nullopt, S_OK},
        {"the thread's own single-threaded apartment stays", COINIT_APARTMENTTHREADED,
         RPC_E_CHANGED_MODE},
        {"a multithreaded apartment it could not join stays", COINIT_MULTITHREADED, S_FALSE},
    };
    for (const Case& c : cases) {
        HRESULT after = E_FAIL;
        std::thread([&] {
            if (c.before) {
                ASSERT_EQ(::CoInitializeEx(nullptr, *c.before), S_OK);
            }
            { const runner::NativeProcess process; }
            after = multithreadedStart();
            if (c.before)
                ::CoUninitialize();
        }).join();
        EXPECT_EQ(after, c.after) << c.name;
    }
}

} // namespace
} // namespace pelvaro::win32_tests
