#include "tolvane/codex/windows_search_path.h"

#include <windows.h>

#include <vector>

// RegGetValueW lives in advapi32, which every Windows toolchain links by default.

namespace tolvane::codex {

namespace {

// String or expandable string, returned as stored: RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ |
// RRF_NOEXPAND. The caller expands %NAME% itself, from the environment it was given.
constexpr DWORD kValueFlags = 0x10000006;
constexpr DWORD kBufferBytes = 65536;

void appendPathValue(HKEY root, const wchar_t* subKey, QStringList& values) {
    std::vector<wchar_t> buffer(kBufferBytes / sizeof(wchar_t), L'\0');
    DWORD size = kBufferBytes;
    if (::RegGetValueW(root, subKey, L"Path", kValueFlags, nullptr, buffer.data(), &size) !=
        ERROR_SUCCESS)
        return;
    if (size <= 1 || size > kBufferBytes)
        return;
    const std::size_t units = size / sizeof(wchar_t);
    std::size_t length = 0;
    while (length < units && buffer[length] != L'\0')
        ++length;
    values.append(QString::fromWCharArray(buffer.data(), static_cast<qsizetype>(length)));
}

} // namespace

QStringList readWindowsSearchPaths() {
    QStringList values;
    appendPathValue(HKEY_LOCAL_MACHINE,
                    L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", values);
    appendPathValue(HKEY_CURRENT_USER, L"Environment", values);
    return values;
}

} // namespace tolvane::codex
