// The search path of Windows as the registry keeps it: the machine's value, then the user's,
// unexpanded.
#include "tolvane/codex/windows_search_path.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// The user's "Path" value set (or removed) for one scope, and put back as it was afterwards.
class UserPathValue {
public:
    // The old value is saved before anything is written, as raw bytes along with its type, so that
    // an expandable string goes back as one and not as plain text.
    explicit UserPathValue(const std::optional<std::wstring>& value) {
        EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Environment", 0, nullptr, 0,
                                  KEY_READ | KEY_WRITE, nullptr, &m_key, nullptr),
                  ERROR_SUCCESS);
        DWORD type = 0;
        DWORD size = 0;
        // The first query has no buffer and gives the size in bytes. The second fills a buffer of
        // that size.
        if (RegQueryValueExW(m_key, L"Path", nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
            m_saved.resize(size);
            m_savedType = type;
            RegQueryValueExW(m_key, L"Path", nullptr, &type, m_saved.data(), &size);
            m_hadValue = true;
        }
        // A registry string is stored with its terminator and measured in bytes, so a value of 2
        // characters takes (2 + 1) * 2 = 6.
        if (value)
            set(REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(value->c_str()),
                DWORD((value->size() + 1) * sizeof(wchar_t)));
        else
            RegDeleteValueW(m_key, L"Path");
    }
    // A user who had no value before gets none back, not an empty one.
    ~UserPathValue() {
        if (m_hadValue)
            set(m_savedType, m_saved.data(), DWORD(m_saved.size()));
        else
            RegDeleteValueW(m_key, L"Path");
        RegCloseKey(m_key);
    }
    // A copy would restore the value and close the same key a second time.
    UserPathValue(const UserPathValue&) = delete;
    UserPathValue& operator=(const UserPathValue&) = delete;

private:
    void set(DWORD type, const BYTE* bytes, DWORD size) {
        EXPECT_EQ(RegSetValueExW(m_key, L"Path", 0, type, bytes, size), ERROR_SUCCESS);
    }

    HKEY m_key = nullptr;
    bool m_hadValue = false;
    DWORD m_savedType = REG_NONE;
    std::vector<BYTE> m_saved;
};

TEST(WindowsSearchPath, TheMachinesPathComesFirstAndTheUsersFollowsUnexpanded) {
    const std::wstring user = L"%USERPROFILE%\\bin;C:\\Tools";
    const UserPathValue value(user);
    const QStringList paths = tolvane::codex::readWindowsSearchPaths();
    // An assertion, because the lines below index into the list.
    ASSERT_EQ(paths.size(), 2) << paths.join(u'|').toStdString();
    EXPECT_TRUE(paths[0].contains(QStringLiteral("system32"), Qt::CaseInsensitive))
        << paths[0].toStdString();
    EXPECT_EQ(paths[1], QString::fromStdWString(user));
}

TEST(WindowsSearchPath, AUserWithoutAPathValueAddsNothing) {
    const UserPathValue value(std::nullopt);
    const QStringList paths = tolvane::codex::readWindowsSearchPaths();
    // One entry and not two: a missing user value must not turn into an empty string.
    ASSERT_EQ(paths.size(), 1) << paths.join(u'|').toStdString();
    EXPECT_TRUE(paths[0].contains(QStringLiteral("system32"), Qt::CaseInsensitive));
}

} // namespace
