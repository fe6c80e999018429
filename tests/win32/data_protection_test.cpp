#include "platform/data_protection.h"

#include <gtest/gtest.h>

namespace pelvaro::win32_tests {
namespace {

TEST(DataProtection, protectedBytesComeBackForThisUserAndAlteredOnesAreRefused) {
    const std::string plain("a secret\0with a zero byte", 25);
    const std::string sealed = platform::protectForCurrentUser(plain);
    EXPECT_EQ(sealed.find("a secret"), std::string::npos);
    EXPECT_EQ(platform::unprotectForCurrentUser(sealed), plain);
    EXPECT_EQ(platform::unprotectForCurrentUser(platform::protectForCurrentUser("")), "");

    // The ciphertext and its signature close the blob; Wine, unlike Windows, lets changes to
    // header fields it does not use (the master key's id, the description) pass.
    for (std::size_t at = sealed.size() - 64; at < sealed.size(); ++at) {
        std::string altered = sealed;
        altered[at] = char(altered[at] ^ 0x01);
        EXPECT_THROW(platform::unprotectForCurrentUser(altered), platform::DataProtectionError)
            << "byte " << at;
    }
    EXPECT_THROW(platform::unprotectForCurrentUser(sealed.substr(0, sealed.size() - 4)),
                 platform::DataProtectionError);
    EXPECT_THROW(platform::unprotectForCurrentUser("not protected"), platform::DataProtectionError);
}

} // namespace
} // namespace pelvaro::win32_tests
