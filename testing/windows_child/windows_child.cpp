// A child for the Windows suites. "lock PATH" ends with 0 when it could lock the file, 1 when
// another holder has it, 2 when the lock failed; "tree" starts a copy of itself as "sleep",
// prints its own and that copy's process id on one line and sleeps; "sleep" sleeps.
#include "platform/file_lock.h"

#include <QString>

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

constexpr DWORD napMillis = 120'000;

int lock(const wchar_t* path) {
    try {
        return platform::tryLockFile(QString::fromWCharArray(path)) ? 0 : 1;
    } catch (const platform::FileSystemError&) {
        return 2;
    }
}

int tree() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION grandchild{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &grandchild))
        return 2;
    std::printf("%lu %lu\n", GetCurrentProcessId(), grandchild.dwProcessId);
    std::fflush(stdout);
    Sleep(napMillis);
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (argc == 3 && command == L"lock")
        return lock(argv[2]);
    if (command == L"tree")
        return tree();
    if (command == L"sleep") {
        Sleep(napMillis);
        return 0;
    }
    return 3;
}
