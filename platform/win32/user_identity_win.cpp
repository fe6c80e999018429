/*
 * Finds the user behind a process through its access token, and gives the current user's SID as
 * text.
 */
#include "platform/win32/user_identity.h"

#include "platform/win32/unique_handle.h"

#include <sddl.h>

namespace platform::win32 {

namespace {

constexpr DWORD maxTokenBytes = 65'536;

} // namespace

std::optional<std::vector<BYTE>> processUser(HANDLE process) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token))
        return std::nullopt;
    // Closes the token on each return below.
    const UniqueHandle owned(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // The call above has no buffer and is expected to fail; it serves to learn the size, and 0
    // means that not even that was reported.
    if (size == 0 || size > maxTokenBytes)
        return std::nullopt;
    std::vector<BYTE> buffer(size);
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        return std::nullopt;
    return buffer;
}

PSID userSid(std::vector<BYTE>& tokenUser) {
    // The SID lies in the same block, so the pointer lasts as long as that buffer; a copy of the
    // vector would still point into the original.
    return reinterpret_cast<TOKEN_USER*>(tokenUser.data())->User.Sid;
}

std::wstring currentUserSidText() {
    auto user = processUser(::GetCurrentProcess());
    wchar_t* text = nullptr;
    if (!user || !::ConvertSidToStringSidW(userSid(*user), &text))
        return {};
    std::wstring result(text);
    ::LocalFree(text);
    return result;
}

} // namespace platform::win32
