#include "runner/native_process.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <objbase.h>

#include <thread>

namespace pelvaro::win32_tests {
namespace {

TEST(NativeProcess, makesTheThreadASingleThreadedApartmentAndKeepsItsStreams) {
    HRESULT later = S_OK;
    std::thread([&] {
        runner::prepareNativeProcess();
        later = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ::CoUninitialize();
    }).join();
    EXPECT_EQ(later, RPC_E_CHANGED_MODE);
    // The console program's own streams, which the test reports through, stay as they were.
    EXPECT_GE(_fileno(stdout), 0);
    EXPECT_GT(std::fprintf(stdout, "%s", ""), -1);
}

} // namespace
} // namespace pelvaro::win32_tests
