// A child for the Win32 tests. "tree FILE" starts a copy of itself as "sleep", writes its own
// and that copy's process id to FILE and sleeps; "sleep" sleeps; "mutex NAME" ends with 1 when
// another process made the named mutex first, else 0.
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

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wstring(argv[1]) == L"tree")
        return startTree(argv[2]);
    if (argc == 3 && std::wstring(argv[1]) == L"mutex")
        return platform::win32::createInstanceMutex(argv[2]).heldElsewhere ? 1 : 0;
    ::Sleep(napMillis);
    return 0;
}
