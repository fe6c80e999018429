/*
 * Looks up a named string in a file's version resource, and finds the running program's path.
 */
#include "platform/win32/version_resource.h"

#include <windows.h>

#include <cwchar>
#include <vector>

namespace platform::win32 {

std::optional<std::wstring> versionString(const std::wstring& path, const std::wstring& name) {
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0)
        return std::nullopt;
    std::vector<BYTE> block(size);
    if (!::GetFileVersionInfoW(path.c_str(), 0, size, block.data()))
        return std::nullopt;
    // Laid over the resource's own bytes, so the order and size of the fields must stay as they
    // are.
    struct Translation {
        WORD language;
        WORD codePage;
    };
    Translation* translations = nullptr;
    UINT translationBytes = 0;
    // The pointer handed back leads into `block`; the length check makes sure that one whole entry
    // is there to read.
    if (!::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                          reinterpret_cast<void**>(&translations), &translationBytes) ||
        translationBytes < sizeof(Translation))
        return std::nullopt;
    // Eight hex digits and a NUL. Language 0x0409 with code page 0x04b0 gives "040904b0", which
    // names the string table to search.
    wchar_t language[9];
    std::swprintf(language, 9, L"%04x%04x", translations->language, translations->codePage);
    const std::wstring query = L"\\StringFileInfo\\" + std::wstring(language) + L"\\" + name;
    wchar_t* text = nullptr;
    UINT units = 0;
    if (!::VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&text), &units) ||
        !text)
        return std::nullopt;
    // The count may or may not take in the terminating NUL.
    return std::wstring(text, ::wcsnlen(text, units));
}

std::wstring currentProgramPath() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
        if (length == 0)
            return {};
        // A length equal to the buffer's size means that the path was cut off, so the buffer
        // doubles from 260 to 520, 1040 and so on until the path and its NUL fit.
        if (length < buffer.size())
            return std::wstring(buffer.data(), length);
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace platform::win32
