/*
 * Checks how an error number is judged to mean that descriptors ran out, which depends on its
 * category as much as on the number, and that a failed process start takes its number from the
 * system's last error. The second test joins the two by passing start failures on to
 * isDescriptorExhaustion.
 */
#include "platform/errors.h"
#include "platform/process_native.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace pelvaro::win32_tests {
namespace {

TEST(NativeErrors, theCRuntimesNumbersAndTheSystemsAreReadEachByTheirOwnRules) {
    struct Case {
        std::error_code error;
        bool exhausted;
    };
    const Case cases[] = {
        {{EMFILE, std::generic_category()}, true},
        {{ENFILE, std::generic_category()}, true},
        // errno's EINTR has the number of the system's ERROR_TOO_MANY_OPEN_FILES.
        {{EINTR, std::generic_category()}, false},
        {{ERROR_TOO_MANY_OPEN_FILES, std::system_category()}, true},
        // The system's 24 is ERROR_BAD_LENGTH, not errno's EMFILE.
        {{EMFILE, std::system_category()}, false},
        {{ERROR_TOO_MANY_OPEN_FILES, std::iostream_category()}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::isDescriptorExhaustion(c.error), c.exhausted)
            << c.error.category().name() << " " << c.error.value();
    // A bare int is read as a system error, so 4 counts and 24 does not.
    EXPECT_TRUE(platform::isDescriptorExhaustion(ERROR_TOO_MANY_OPEN_FILES));
    EXPECT_FALSE(platform::isDescriptorExhaustion(EMFILE));
}

TEST(NativeErrors, aFailedStartIsReadFromTheSystemNotFromErrno) {
    TemporaryFolder folder;
    // CreateProcessW may write into its command line, so it needs a string that can be changed.
    std::wstring command = L"\"" + folder.file(L"missing.exe") + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // A decoy: a start failure read from errno would come out as 24 instead of
    // ERROR_FILE_NOT_FOUND, which is 2.
    errno = EMFILE;
    ASSERT_FALSE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                  nullptr, &startup, &process));
    const int error = platform::native::startFailureError(true);
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(platform::isDescriptorExhaustion(error));

    ::SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    EXPECT_TRUE(platform::isDescriptorExhaustion(platform::native::startFailureError(false)));
}

} // namespace
} // namespace pelvaro::win32_tests
