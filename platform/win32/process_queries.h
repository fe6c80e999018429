#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::win32 {

enum class ProcessState { alive, absent, unknown };

struct ProcessInspection {
    ProcessState state = ProcessState::unknown;
    // When the process started, in milliseconds since 1970 UTC, when the system tells.
    std::optional<std::int64_t> creationMillis;
};

// The state of the process with this id: absent when the system knows no such process or it
// has exited, unknown for an id of 0 or less, of 2^32 or more, or one the system will not tell
// about.
ProcessInspection inspectProcess(std::int64_t pid);

// Whether the current user owns the folder or file at `path`; none when its owner or the user
// cannot be learned.
std::optional<bool> ownedByCurrentUser(const std::wstring& path);

} // namespace platform::win32
