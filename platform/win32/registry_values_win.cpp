/*
 * Reads registry values of whatever type, unexpanded, through one fixed-size buffer that is then
 * cut to what was stored.
 */
#include "platform/win32/registry_values.h"

namespace platform::win32 {

std::wstring RegistryValue::text() const {
    const auto* units = reinterpret_cast<const wchar_t*>(bytes.data());
    // The division drops an odd last byte: 5 bytes give 2 units, so the scan stays inside the
    // block even without a NUL.
    const std::size_t count = bytes.size() / sizeof(wchar_t);
    std::size_t length = 0;
    while (length < count && units[length] != L'\0')
        ++length;
    return std::wstring(units, length);
}

LSTATUS readRegistryValue(HKEY root, const wchar_t* subKey, const wchar_t* name,
                          RegistryValue& value) {
    value.bytes.assign(maxRegistryValueBytes, 0);
    DWORD size = maxRegistryValueBytes;
    const LSTATUS status = ::RegGetValueW(root, subKey, name, RRF_RT_ANY | RRF_NOEXPAND,
                                          &value.type, value.bytes.data(), &size);
    // On success `size` has changed from the buffer's capacity to the bytes written; a failure,
    // such as a value too big for the buffer, leaves `bytes` empty.
    value.bytes.resize(status == ERROR_SUCCESS ? size : 0);
    return status;
}

std::optional<std::wstring> readRawPathValue(HKEY root, const wchar_t* subKey) {
    RegistryValue value;
    if (readRegistryValue(root, subKey, L"Path", value) != ERROR_SUCCESS ||
        (value.type != REG_SZ && value.type != REG_EXPAND_SZ) || value.bytes.size() <= 1)
        return std::nullopt;
    return value.text();
}

} // namespace platform::win32
