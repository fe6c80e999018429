// The data-protection API for the current user.
#include "platform/data_protection_win.h"

#include <windows.h>

#include <dpapi.h>

#include <limits>

namespace platform {
namespace {

[[noreturn]] void fail(const char* what, DWORD error, DataProtectionError::Cause cause) {
    throw DataProtectionError(
        std::string("data protection: ") + what + " (error " + std::to_string(error) + ")", cause);
}

} // namespace

DataProtectionError::Cause unprotectFailureCause(unsigned long error) {
    // Only these say that the bytes themselves do not open; anything else (no profile loaded,
    // the service unreachable, no memory) may pass.
    const bool badData = error == ERROR_INVALID_DATA || error == DWORD(NTE_BAD_DATA);
    return badData ? DataProtectionError::Cause::badData : DataProtectionError::Cause::unavailable;
}

namespace {

DATA_BLOB blobOf(std::string_view bytes) {
    // The blob's length field is a 32-bit DWORD, so the cast below would silently cut a longer
    // input. The cause is unavailable because nothing has been learned about the bytes themselves.
    if (bytes.size() > std::numeric_limits<DWORD>::max())
        throw DataProtectionError("data protection: too large",
                                  DataProtectionError::Cause::unavailable);
    DATA_BLOB blob{};
    blob.cbData = static_cast<DWORD>(bytes.size());
    // The blob borrows the caller's bytes, which must outlive the call it is used in. The
    // const_cast is there because DATA_BLOB has only a non-const pointer; the API just reads its
    // input.
    blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return blob;
}

// Takes over a buffer the API allocated: copies it, wipes it, then frees it. The wipe must come
// before the free. The blob's pointer dangles afterwards, so a blob is taken once.
std::string takeBlob(DATA_BLOB& blob) {
    std::string out(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
    ::SecureZeroMemory(blob.pbData, blob.cbData);
    ::LocalFree(blob.pbData);
    return out;
}

} // namespace

std::string protectForCurrentUser(std::string_view plain) {
    DATA_BLOB in = blobOf(plain);
    DATA_BLOB out{};
    if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out))
        fail("cannot protect", ::GetLastError(), DataProtectionError::Cause::unavailable);
    return takeBlob(out);
}

std::string unprotectForCurrentUser(std::string_view protectedBytes) {
    DATA_BLOB in = blobOf(protectedBytes);
    DATA_BLOB out{};
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
        // Kept in a local because both the message and the cause are made from the same code.
        const DWORD error = ::GetLastError();
        fail("cannot unprotect", error, unprotectFailureCause(error));
    }
    return takeBlob(out);
}

} // namespace platform
