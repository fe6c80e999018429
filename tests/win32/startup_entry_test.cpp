/*
 * Checks the registry entry that starts the program at sign-in, kept as two values of one name:
 * the command under Run and a binary on/off state under StartupApproved. The tests drive m_entry
 * and look at the raw values through value(), or plant unusual ones and ask isEnabled(), which
 * wants the exact command and no approval that switches it off. Everything happens below a
 * location unique to the test, which TearDown deletes.
 */
#include "platform/win32/startup_entry.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace pelvaro::win32_tests {
namespace {

// Entries under a location of the test's own below the current user's Software key.
class StartupEntry : public testing::Test {
protected:
    void TearDown() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, m_location.c_str()); }

    // RRF_RT_ANY lets every type through, so the caller compares the type itself. A missing value
    // and one over 1,024 bytes both give nullopt.
    std::optional<std::vector<BYTE>> value(const std::wstring& key, DWORD* type = nullptr) const {
        std::vector<BYTE> bytes(1024);
        DWORD size = DWORD(bytes.size());
        if (::RegGetValueW(HKEY_CURRENT_USER, (m_location + key).c_str(), L"Pelvaro", RRF_RT_ANY,
                           type, bytes.data(), &size) != ERROR_SUCCESS)
            return std::nullopt;
        bytes.resize(size);
        return bytes;
    }
    void setApproval(std::vector<BYTE> bytes) const {
        ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, (m_location + approval).c_str(), L"Pelvaro",
                                    REG_BINARY, bytes.data(), DWORD(bytes.size())),
                  ERROR_SUCCESS);
    }

    static constexpr const wchar_t* run = L"\\Run";
    static constexpr const wchar_t* approval = L"\\Explorer\\StartupApproved\\Run";
    // Must stay before m_entry, which is initialised from it.
    const std::wstring m_location = L"Software\\Pelvaro Tests\\" + uniqueName(L"startup-");
    const std::wstring m_command = L"\"C:\\Program Files\\Pelvaro\\brismal.exe\" --hidden";
    platform::win32::StartupEntry m_entry{m_location, L"Pelvaro"};
};

TEST_F(StartupEntry, isWrittenAsExplorerKeepsItVerifiedAndRemoved) {
    EXPECT_FALSE(m_entry.isEnabled(m_command));
    m_entry.enable(m_command);
    EXPECT_TRUE(m_entry.isEnabled(m_command));

    DWORD type = REG_NONE;
    const auto command = value(run, &type);
    ASSERT_TRUE(command);
    EXPECT_EQ(type, DWORD(REG_SZ));
    // RegGetValueW ends string data with a NUL, which this constructor needs to find the end.
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(command->data())), m_command);
    const auto switchedOn = value(approval, &type);
    EXPECT_EQ(type, DWORD(REG_BINARY));
    EXPECT_EQ(switchedOn, (std::vector<BYTE>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    m_entry.disable();
    EXPECT_FALSE(value(run));
    EXPECT_FALSE(value(approval));
    EXPECT_FALSE(m_entry.isEnabled(m_command));
    // Nothing left to delete is no failure.
    EXPECT_NO_THROW(m_entry.disable());
}

TEST_F(StartupEntry, anOddApprovalAnotherCommandOrAnotherTypeIsNotEnabled) {
    m_entry.enable(m_command);
    // A first byte of 3 switches the entry off although the command still matches. The 6 tried
    // below leaves it on, and so do an empty and a missing approval.
    setApproval({3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_FALSE(m_entry.isEnabled(m_command));
    setApproval({});
    EXPECT_TRUE(m_entry.isEnabled(m_command));
    setApproval({6, 1});
    EXPECT_TRUE(m_entry.isEnabled(m_command));
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, (m_location + approval).c_str(), L"Pelvaro");
    EXPECT_TRUE(m_entry.isEnabled(m_command));

    // A program that moved finds a stale command; enabling rewrites it.
    EXPECT_FALSE(m_entry.isEnabled(L"\"D:\\Elsewhere\\brismal.exe\" --hidden"));
    // The same text stored as REG_EXPAND_SZ must not count, so the type matters as well as the
    // command; enabling again has to put that right.
    const std::wstring expandable = m_command;
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, (m_location + run).c_str(), L"Pelvaro",
                                REG_EXPAND_SZ, expandable.c_str(),
                                DWORD((expandable.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    EXPECT_FALSE(m_entry.isEnabled(m_command));
    m_entry.enable(m_command);
    EXPECT_TRUE(m_entry.isEnabled(m_command));
}

} // namespace
} // namespace pelvaro::win32_tests
