// A child for the Win32 tests. "tree FILE" starts a copy of itself as "sleep", writes its own
// and that copy's process id to FILE and sleeps; "sleep" sleeps; "mutex NAME" ends with 1 when
// another process made the named mutex first, else 0; "arguments FILE ..." writes the
// arguments after its name as the program reads them, in UTF-8, each ended by a NUL, to FILE.
#include "platform/win32/command_line.h"
#include "platform/win32/instance_mutex.h"

#include <windows.h>

#include <string>

namespace {

constexpr DWORD napMillis = 60'000;

int startTree(const wchar_t* file) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION grandchild{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &grandchild))
        return 2;
    const std::string pids = std::to_string(::GetCurrentProcessId()) + " " +
                             std::to_string(grandchild.dwProcessId) + "\n";
    const std::wstring pending = std::wstring(file) + L".pending";
    HANDLE out = ::CreateFileW(pending.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    ::WriteFile(out, pids.data(), DWORD(pids.size()), &written, nullptr);
    ::CloseHandle(out);
    ::MoveFileExW(pending.c_str(), file, MOVEFILE_REPLACE_EXISTING);
    ::Sleep(napMillis);
    return 0;
}

int writeArguments(const wchar_t* file) {
    std::string written;
    for (const std::string& argument : platform::win32::programArguments())
        written += argument + '\0';
    HANDLE out = ::CreateFileW(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE)
        return 2;
    DWORD count = 0;
    const bool whole = ::WriteFile(out, written.data(), DWORD(written.size()), &count, nullptr) &&
                       count == written.size();
    ::CloseHandle(out);
    return whole ? 0 : 2;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wstring(argv[1]) == L"tree")
        return startTree(argv[2]);
    if (argc == 3 && std::wstring(argv[1]) == L"mutex")
        return platform::win32::createInstanceMutex(argv[2]).heldElsewhere ? 1 : 0;
    if (argc >= 3 && std::wstring(argv[1]) == L"arguments")
        return writeArguments(argv[2]);
    ::Sleep(napMillis);
    return 0;
}
