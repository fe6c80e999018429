#include "brismal/secure_store_file.h"

#include "platform/file_system.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

// Sets a variable for one scope and restores it afterwards.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::optional<QByteArray>& value)
        : m_name(name)
        , m_saved(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt) {
        set(value);
    }
    ~ScopedVariable() { set(m_saved); }

private:
    void set(const std::optional<QByteArray>& value) {
        if (value)
            qputenv(m_name, *value);
        else
            qunsetenv(m_name);
    }

    const char* m_name;
    std::optional<QByteArray> m_saved;
};

TEST(SecureStoreFolder, IsTheCompanyAndProductInTheUsersDataFolder) {
    struct Case {
        std::optional<QByteArray> dataHome;
        std::optional<QByteArray> home;
        QString folder;
    };
    const std::vector<Case> cases = {
        {"/x/data", "/h", QStringLiteral("/x/data/Tarnhollow/Pelvaro")},
        {std::nullopt, "/h", QStringLiteral("/h/.local/share/Tarnhollow/Pelvaro")},
        // A relative data folder is no folder at all.
        {"relative", "/h", QStringLiteral("/h/.local/share/Tarnhollow/Pelvaro")},
        {"", "/h", QStringLiteral("/h/.local/share/Tarnhollow/Pelvaro")},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.folder.toStdString());
        const ScopedVariable dataHome("XDG_DATA_HOME", item.dataHome);
        const ScopedVariable home("HOME", item.home);
        EXPECT_EQ(brismal::defaultSecureStoreFolder(), item.folder);
    }
}

TEST(SecureStoreFolder, FailsWithoutAnyUserFolder) {
    const ScopedVariable dataHome("XDG_DATA_HOME", std::nullopt);
    const ScopedVariable home("HOME", std::nullopt);
    EXPECT_THROW(brismal::defaultSecureStoreFolder(), platform::FileSystemError);
}

} // namespace
