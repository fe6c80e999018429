// Launch at startup on Windows: the `Run` value and Explorer's approval beside it, in a registry
// subtree of the test's own under the current user.
#include "brismal/shell/startup_registration.h"

#include "testing/test_main/await.h"

#include <QUuid>

#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using testing_support::await;

// Each test gets its own registry subtree, passed as the registration's location, so the user's
// real startup entries are neither read nor changed.
class StartupRegistrationWin : public ::testing::Test {
protected:
    // The destructor's body runs before the members are destroyed, so the location can still be
    // read here. It also runs after a failed assertion.
    ~StartupRegistrationWin() override { RegDeleteTreeW(HKEY_CURRENT_USER, m_location.c_str()); }

    // The quotes keep a path with spaces, such as one under "Program Files", a single word of the
    // command line.
    std::unique_ptr<brismal::PluginStartup> registration(const std::string& executable) {
        auto made = brismal::makeSystemStartup({.location = QString::fromStdWString(m_location)});
        made->setup("Pelvaro", "\"" + executable + "\"", {"--hidden"});
        return made;
    }

    std::optional<std::wstring> runValue() const {
        std::vector<wchar_t> text(1024);
        // The size is given in bytes, 2048 for the 1024 characters. A longer value makes the call
        // fail and would read as absent.
        DWORD size = DWORD(text.size() * sizeof(wchar_t));
        if (RegGetValueW(HKEY_CURRENT_USER, (m_location + L"\\Run").c_str(), L"Pelvaro",
                         RRF_RT_REG_SZ, nullptr, text.data(), &size) != ERROR_SUCCESS)
            return std::nullopt;
        // RegGetValueW ends a REG_SZ with a null even if it was stored without one, so the text
        // can be read up to it.
        return std::wstring(text.data());
    }

    // With no buffer and no size the call just tells whether the value exists, of whatever type.
    bool hasApproval() const {
        return RegGetValueW(HKEY_CURRENT_USER, approvalKey().c_str(), L"Pelvaro", RRF_RT_ANY,
                            nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    }

    // Explorer's record of the user's switch: an odd first byte is off.
    void setApproval(BYTE first) const {
        HKEY key = nullptr;
        // Creates the key with its missing parents, or opens it if it is there, so it works before
        // the first enable too. A failed ASSERT leaves this helper but not the test that called
        // it.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, approvalKey().c_str(), 0, nullptr, 0,
                                  KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The eleven bytes after the first are zero.
        const BYTE bytes[12] = {first};
        EXPECT_EQ(RegSetValueExW(key, L"Pelvaro", 0, REG_BINARY, bytes, sizeof bytes),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    std::wstring approvalKey() const { return m_location + L"\\Explorer\\StartupApproved\\Run"; }

    // The random part keeps runs at the same time, and leftovers of a killed one, apart.
    std::wstring m_location = L"Software\\PelvaroTests\\" +
                              QUuid::createUuid().toString(QUuid::WithoutBraces).toStdWString();
};

TEST_F(StartupRegistrationWin, AnEnabledEntryStartsTheProgramHiddenAndDisablingRemovesIt) {
    auto startup = registration("C:\\Program Files\\Pelvaro\\brismal.exe");
    EXPECT_FALSE(await(startup->isEnabled()));
    EXPECT_TRUE(await(startup->enable()));
    EXPECT_TRUE(await(startup->isEnabled()));
    EXPECT_EQ(runValue(), L"\"C:\\Program Files\\Pelvaro\\brismal.exe\" --hidden");
    EXPECT_TRUE(hasApproval());

    // Another copy of the program counts as not enabled.
    EXPECT_FALSE(await(registration("C:\\Users\\me\\brismal.exe")->isEnabled()));

    EXPECT_TRUE(await(startup->disable()));
    EXPECT_EQ(runValue(), std::nullopt);
    EXPECT_FALSE(hasApproval());
    EXPECT_FALSE(await(startup->isEnabled()));
    // Disabling what is already gone counts as success, so a caller need not ask first.
    EXPECT_TRUE(await(startup->disable()));
}

TEST_F(StartupRegistrationWin, TheUsersSwitchInExplorerTurnsTheEntryOffUntilItIsEnabledAgain) {
    auto startup = registration("C:\\Pelvaro\\brismal.exe");
    ASSERT_TRUE(await(startup->enable()));
    // Two odd values are tried, so the answer has to come from the lowest bit and not from a
    // comparison with 3.
    for (const BYTE first : {BYTE(3), BYTE(1)}) {
        setApproval(first);
        EXPECT_FALSE(await(startup->isEnabled())) << int(first);
    }
    setApproval(2);
    EXPECT_TRUE(await(startup->isEnabled()));
    // The Run value is still right here and the byte alone says off, so enabling has to rewrite
    // the approval as well.
    setApproval(3);
    EXPECT_TRUE(await(startup->enable()));
    EXPECT_TRUE(await(startup->isEnabled()));
}

// Without setup() there is no command to store: the calls answer false instead of throwing, and no
// Run value appears.
TEST_F(StartupRegistrationWin, AnEntryNeverSetUpIsNeitherEnabledNorEnablable) {
    auto startup = brismal::makeSystemStartup({.location = QString::fromStdWString(m_location)});
    EXPECT_FALSE(await(startup->isEnabled()));
    EXPECT_FALSE(await(startup->enable()));
    EXPECT_FALSE(await(startup->disable()));
    EXPECT_EQ(runValue(), std::nullopt);
}

} // namespace
