#pragma once

#include "platform/win32/unique_handle.h"

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>

namespace pelvaro::win32_tests {

// A new empty folder under the temporary folder, removed with what it holds when this goes.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::wstring& path() const { return m_path; }
    std::wstring file(const std::wstring& name) const { return m_path + L"\\" + name; }

private:
    std::wstring m_path;
};

// The path of a program built beside the test program.
std::wstring besideThisProgram(const std::wstring& name);

// Runs `command` suspended when asked; the handles of its process and main thread.
PROCESS_INFORMATION startProcess(const std::wstring& command, bool suspended);

// Polls `done` until it holds or `limit` passes; whether it held.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

// A name unique to this run, for pipes and registry keys.
std::wstring uniqueName(const std::wstring& prefix);

} // namespace pelvaro::win32_tests
