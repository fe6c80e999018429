/*
 * Collects the registry's two raw `Path` values, machine before user, into one list of at most two
 * entries.
 */
#include "tolvane/codex/windows_search_path.h"

#include "platform/win32/registry_values.h"

namespace tolvane::codex {

namespace {

void appendPathValue(HKEY root, const wchar_t* subKey, QStringList& values) {
    // An unreadable value adds nothing, so a lone entry does not tell its key.
    if (const auto value = platform::win32::readRawPathValue(root, subKey))
        values.append(QString::fromStdWString(*value));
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
