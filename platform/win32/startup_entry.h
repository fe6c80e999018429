#pragma once

#include <string>

namespace platform::win32 {

// The current user's launch-at-startup entry `name` under HKEY_CURRENT_USER\`location`
// ("Software\Microsoft\Windows\CurrentVersion" for the system's own): the command in its `Run`
// key and the approval that Explorer keeps for it in `Explorer\StartupApproved\Run`, whose odd
// first byte means that the user switched the entry off. Failures of the registry itself throw
// SystemError.
class StartupEntry {
public:
    StartupEntry(std::wstring location, std::wstring name);

    // Whether `Run` holds exactly `command`, as a string, and the approval is absent, empty or
    // has an even first byte.
    bool isEnabled(const std::wstring& command) const;
    // Writes the command and an approval that switches the entry on.
    void enable(const std::wstring& command) const;
    // Deletes both values; a value that is not there is no failure.
    void disable() const;

private:
    std::wstring runKey() const;
    std::wstring approvalKey() const;

    std::wstring m_location;
    std::wstring m_name;
};

} // namespace platform::win32
