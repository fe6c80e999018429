#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::win32 {

// The user a process runs as: its token's TOKEN_USER block, which holds the user's SID; none
// when the token cannot be read or its block is over 65,536 bytes.
std::optional<std::vector<BYTE>> processUser(HANDLE process);

// The SID inside a block of processUser.
PSID userSid(std::vector<BYTE>& tokenUser);

// The current user's SID as text ("S-1-5-21-..."); empty when it cannot be learned.
std::wstring currentUserSidText();

} // namespace platform::win32
