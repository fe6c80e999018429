/*
 * Seals bytes for the current Windows user, opens them again, and checks how failures are
 * reported. Altered, shortened or foreign bytes must raise DataProtectionError, and that error
 * must tell bad data apart from a protection service that could not do its work.
 */
#include "platform/data_protection_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>

namespace pelvaro::win32_tests {
namespace {

TEST(DataProtection, protectedBytesComeBackForThisUserAndAlteredOnesAreRefused) {
    // The length is given because the text contains a zero byte, at which a plain literal would
    // end: 8 + 1 + 16 = 25.
    const std::string plain("a secret\0with a zero byte", 25);
    const std::string sealed = platform::protectForCurrentUser(plain);
    EXPECT_EQ(sealed.find("a secret"), std::string::npos);
    EXPECT_EQ(platform::unprotectForCurrentUser(sealed), plain);
    EXPECT_EQ(platform::unprotectForCurrentUser(platform::protectForCurrentUser("")), "");

    // The ciphertext and its signature close the blob; Wine, unlike Windows, lets changes to
    // header fields it does not use (the master key's id, the description) pass.
    for (std::size_t at = sealed.size() - 64; at < sealed.size(); ++at) {
        // Each round flips the lowest bit of a single byte in a fresh copy, so every one of the
        // last 64 bytes is tested alone.
        std::string altered = sealed;
        altered[at] = char(altered[at] ^ 0x01);
        EXPECT_THROW(platform::unprotectForCurrentUser(altered), platform::DataProtectionError)
            << "byte " << at;
    }
    EXPECT_THROW(platform::unprotectForCurrentUser(sealed.substr(0, sealed.size() - 4)),
                 platform::DataProtectionError);
    EXPECT_THROW(platform::unprotectForCurrentUser("not protected"), platform::DataProtectionError);
}

// Only bytes that are not this user's protected data may have the secure store moved aside.
TEST(DataProtection, alteredOrForeignBytesAreBadDataAndOtherFailuresAreNot) {
    const std::string sealed = platform::protectForCurrentUser("a secret");
    std::string altered = sealed;
    altered.back() = char(altered.back() ^ 0x01);
    for (const std::string& bytes : {altered, std::string("not protected")}) {
        // EXPECT_THROW would show just the type; catching the error gives access to badData().
        try {
            platform::unprotectForCurrentUser(bytes);
            ADD_FAILURE() << "opened";
        } catch (const platform::DataProtectionError& error) {
            EXPECT_TRUE(error.badData()) << error.what();
        }
    }
    using Cause = platform::DataProtectionError::Cause;
    // The "unavailable" errors say nothing about the bytes, which may open later. The NTE_ codes
    // are signed, hence the casts to the unsigned type of the field.
    const struct {
        unsigned long error;
        Cause cause;
    } cases[] = {
        {ERROR_INVALID_DATA, Cause::badData},
        {static_cast<unsigned long>(NTE_BAD_DATA), Cause::badData},
        {ERROR_ACCESS_DENIED, Cause::unavailable},
        {ERROR_NOT_ENOUGH_MEMORY, Cause::unavailable},
        {ERROR_FILE_NOT_FOUND, Cause::unavailable},
        {static_cast<unsigned long>(NTE_BAD_KEY_STATE), Cause::unavailable},
        {RPC_S_SERVER_UNAVAILABLE, Cause::unavailable},
    };
    for (const auto& item : cases)
        EXPECT_EQ(platform::unprotectFailureCause(item.error), item.cause) << item.error;
}

} // namespace
} // namespace pelvaro::win32_tests
