/*
 * Helpers shared by the Win32 tests: scratch folders and unique names, paths beside the test
 * program, child processes and polling. Failed setup calls in the folder constructor and in
 * startProcess throw std::runtime_error, which ends the test.
 */
#include "win32_test_support.h"

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace pelvaro::win32_tests {

TemporaryFolder::TemporaryFolder() {
    wchar_t base[MAX_PATH + 1];
    if (::GetTempPathW(MAX_PATH + 1, base) == 0)
        throw std::runtime_error("no temporary folder");
    // GetTempPathW ends its result with a backslash, so the name follows directly.
    m_path = std::wstring(base) + uniqueName(L"pelvaro-win32-");
    if (!::CreateDirectoryW(m_path.c_str(), nullptr))
        throw std::runtime_error("cannot create a temporary folder");
}

TemporaryFolder::~TemporaryFolder() {
    // With an error code, a file still in use leaves the folder behind instead of throwing from a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::wstring besideThisProgram(const std::wstring& name) {
    wchar_t self[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, length);
    // Cuts after the last backslash: for C:\b\win32_tests.exe it is at 4, so the first 5
    // characters, C:\b\, are kept.
    return path.substr(0, path.find_last_of(L'\\') + 1) + name;
}

PROCESS_INFORMATION startProcess(const std::wstring& command, bool suspended) {
    // CreateProcessW may write to its command line, so it gets a mutable copy.
    std::wstring line = command;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                          suspended ? CREATE_SUSPENDED : 0, nullptr, nullptr, &startup, &process))
        throw std::runtime_error("cannot start a child process");
    // The caller owns both handles and must close them.
    return process;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // Checked only after `done` has failed, so even a zero limit polls once.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::wstring uniqueName(const std::wstring& prefix) {
    static int counter = 0;
    return prefix + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++counter) +
           L"-" + std::to_wstring(::GetTickCount64());
}

} // namespace pelvaro::win32_tests
