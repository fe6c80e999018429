#include "platform/win32/registry_values.h"

#include <vector>

namespace platform::win32 {

namespace {

constexpr DWORD bufferBytes = 65'536;

} // namespace

std::optional<std::wstring> readRawPathValue(HKEY root, const wchar_t* subKey) {
    std::vector<wchar_t> buffer(bufferBytes / sizeof(wchar_t), L'\0');
    DWORD size = bufferBytes;
    if (::RegGetValueW(root, subKey, L"Path", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                       nullptr, buffer.data(), &size) != ERROR_SUCCESS)
        return std::nullopt;
    if (size <= 1 || size > bufferBytes)
        return std::nullopt;
    const std::size_t units = size / sizeof(wchar_t);
    std::size_t length = 0;
    while (length < units && buffer[length] != L'\0')
        ++length;
    return std::wstring(buffer.data(), length);
}

} // namespace platform::win32
