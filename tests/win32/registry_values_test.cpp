/*
 * Checks how a value named Path is read from the registry: text comes back exactly as stored, and
 * a value that is missing, empty of data, too long or of another type comes back as nullopt. The
 * fixture makes a fresh key for each test, the setters store the value with a chosen type and
 * size, and read() goes through the code under test.
 */
#include "platform/win32/registry_values.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>

namespace pelvaro::win32_tests {
namespace {

// A key of its own under the current user's Software, removed with its values at the end.
class RegistryValues : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, m_name.c_str(), 0, nullptr, 0,
                                    KEY_ALL_ACCESS, nullptr, &m_key, nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        ::RegCloseKey(m_key);
        ::RegDeleteTreeW(HKEY_CURRENT_USER, m_name.c_str());
    }

    // The size counts the ending NUL, so an empty string is stored as two bytes.
    void setPath(DWORD type, const std::wstring& value) {
        setPathBytes(type, reinterpret_cast<const BYTE*>(value.c_str()),
                     DWORD((value.size() + 1) * sizeof(wchar_t)));
    }
    void setPathBytes(DWORD type, const BYTE* bytes, DWORD count) {
        ASSERT_EQ(::RegSetValueExW(m_key, L"Path", 0, type, bytes, count), ERROR_SUCCESS);
    }
    std::optional<std::wstring> read() const {
        return platform::win32::readRawPathValue(HKEY_CURRENT_USER, m_name.c_str());
    }

private:
    std::wstring m_name = L"Software\\Pelvaro Tests\\" + uniqueName(L"path-");
    HKEY m_key = nullptr;
};

TEST_F(RegistryValues, anExpandableValueComesAsStoredForTheCallerToExpand) {
    setPath(REG_EXPAND_SZ, L"%SystemRoot%\\System32;%PELVARO_UNKNOWN%\\bin;C:\\Tools");
    EXPECT_EQ(read(), L"%SystemRoot%\\System32;%PELVARO_UNKNOWN%\\bin;C:\\Tools");
    setPath(REG_SZ, L"C:\\Plain;D:\\Other");
    EXPECT_EQ(read(), L"C:\\Plain;D:\\Other");
}

TEST_F(RegistryValues, aMissingBarrenOtherTypedOrOversizedValueIsLeftOut) {
    EXPECT_EQ(read(), std::nullopt);
    setPath(REG_SZ, L"");
    EXPECT_EQ(read(), L"");
    // No data at all, not even a NUL, is told apart from the empty string above.
    setPathBytes(REG_SZ, nullptr, 0);
    EXPECT_EQ(read(), std::nullopt);
    setPath(REG_SZ, std::wstring(40'000, L'x'));
    EXPECT_EQ(read(), std::nullopt);
    // Still within the accepted length: 32,767 characters and the NUL make 65,536 bytes, while the
    // 40,000 refused above make 80,002.
    setPath(REG_SZ, std::wstring(32'767, L'y'));
    EXPECT_EQ(read(), std::wstring(32'767, L'y'));
    const DWORD number = 7;
    // This key lies outside the one that TearDown removes, so the test deletes it itself.
    std::wstring key = L"Software\\Pelvaro Tests\\" + uniqueName(L"dword-");
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"Path", REG_DWORD, &number,
                                sizeof number),
              ERROR_SUCCESS);
    EXPECT_EQ(platform::win32::readRawPathValue(HKEY_CURRENT_USER, key.c_str()), std::nullopt);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
}

} // namespace
} // namespace pelvaro::win32_tests
