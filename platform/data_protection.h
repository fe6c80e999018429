#pragma once

#include "platform/errors.h"

#include <string>
#include <string_view>

namespace platform {

// Data protected so that only the current user of this machine can read it back.
//
// Windows: the data-protection API for the current user, without description, entropy or flags.
// POSIX: a libsodium secret box (XSalsa20-Poly1305, a random nonce per call) under a 32-byte key
// of this user. The key lives in the file "data-protection.key" of the folder named by
// PELVARO_PROTECTION_KEY_DIR, by default "Pelvaro" in $XDG_CONFIG_HOME (or ~/.config). The folder
// is made with mode 0700 and the key file, once, exclusively, with mode 0600. A folder or key
// file that is a link, is not owned by this user, or that others may read or write is refused.
//
// Both functions work on whole byte strings (a record's secret, or a whole file) and fail with
// DataProtectionError "data_protection_failed": no usable key, or bytes that were not protected
// by this user's key or were changed since. Only the latter is `badData()`: a key that could not
// be had (a folder or file that cannot be opened or read, or is not private, no home folder,
// Windows refusing for any reason but the bytes) says nothing about the bytes, which may open
// on the next try.
std::string protectForCurrentUser(std::string_view plain);
std::string unprotectForCurrentUser(std::string_view protectedBytes);

class DataProtectionError : public CodedError {
public:
    enum class Cause {
        // The bytes are not this user's protected data, or were changed since.
        badData,
        // The protection itself could not be used; the bytes are unknown.
        unavailable,
    };
    DataProtectionError(const std::string& message, Cause cause)
        : CodedError("data_protection_failed", message)
        , m_cause(cause) {}
    bool badData() const { return m_cause == Cause::badData; }

private:
    Cause m_cause;
};

// The environment variable that names the POSIX key folder.
inline constexpr const char* protectionKeyFolderVariable = "PELVARO_PROTECTION_KEY_DIR";

} // namespace platform
