/*
 * Keeps a program's launch-at-startup state in two registry values of the same name, a command and
 * an approval, under the current user. The entry is on when the stored command matches and the
 * approval does not veto it, so enabling writes both values and disabling deletes both. Three
 * helpers make the registry calls and turn a bad status into an exception; reading and deleting
 * take an absent key or value as a normal outcome.
 */
#include "platform/win32/startup_entry.h"

#include "platform/errors.h"
#include "platform/win32/registry_values.h"

#include <windows.h>

#include <array>
#include <optional>
#include <string>
#include <utility>

namespace platform::win32 {

namespace {

// Explorer's "enabled" record: 2, then eleven zero bytes.
constexpr std::array<BYTE, 12> switchedOn = {2};

[[noreturn]] void fail(LSTATUS status, const char* what) {
    throw SystemError(int(status), std::string(what) + " (error " + std::to_string(status) + ")");
}

bool missing(LSTATUS status) {
    return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND;
}

// None when the value or its key is not there.
std::optional<RegistryValue> readValue(const std::wstring& key, const std::wstring& name) {
    RegistryValue value;
    const LSTATUS status = readRegistryValue(HKEY_CURRENT_USER, key.c_str(), name.c_str(), value);
    if (missing(status))
        return std::nullopt;
    if (status != ERROR_SUCCESS)
        fail(status, "cannot read the startup entry");
    return value;
}

void writeValue(const std::wstring& key, const std::wstring& name, DWORD type, const void* bytes,
                DWORD size) {
    const LSTATUS status =
        ::RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), type, bytes, size);
    if (status != ERROR_SUCCESS)
        fail(status, "cannot write the startup entry");
}

void deleteValue(const std::wstring& key, const std::wstring& name) {
    const LSTATUS status = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str());
    if (status != ERROR_SUCCESS && !missing(status))
        fail(status, "cannot delete the startup entry");
}

} // namespace

StartupEntry::StartupEntry(std::wstring location, std::wstring name)
    : m_location(std::move(location))
    , m_name(std::move(name)) {}

std::wstring StartupEntry::runKey() const {
    return m_location + L"\\Run";
}

std::wstring StartupEntry::approvalKey() const {
    return m_location + L"\\Explorer\\StartupApproved\\Run";
}

bool StartupEntry::isEnabled(const std::wstring& command) const {
    const auto run = readValue(runKey(), m_name);
    // The match is exact: a command that differs in case or quoting, or is stored as
    // REG_EXPAND_SZ, counts as off.
    if (!run || run->type != REG_SZ || run->text() != command)
        return false;
    const auto approval = readValue(approvalKey(), m_name);
    // The lowest bit decides: a first byte of 2 or 6 is on, 3 is off.
    return !approval || approval->bytes.empty() || approval->bytes.front() % 2 == 0;
}

void StartupEntry::enable(const std::wstring& command) const {
    // The size is in bytes and takes in the NUL: 5 characters give (5 + 1) * 2 = 12.
    writeValue(runKey(), m_name, REG_SZ, command.c_str(),
               DWORD((command.size() + 1) * sizeof(wchar_t)));
    // Without this, an odd approval left by an earlier switch-off would still veto the new
    // command. The command is already stored if this write throws.
    writeValue(approvalKey(), m_name, REG_BINARY, switchedOn.data(), DWORD(switchedOn.size()));
}

void StartupEntry::disable() const {
    // If this throws, the approval is left in place.
    deleteValue(runKey(), m_name);
    deleteValue(approvalKey(), m_name);
}

} // namespace platform::win32
