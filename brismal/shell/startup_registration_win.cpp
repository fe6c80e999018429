/*
 * Keeps the launch-at-startup registration in the current user's registry through a StartupEntry.
 * setup builds both the entry and the command line that isEnabled and enable hand to it; until
 * setup has run, isEnabled, enable and disable all give false.
 */
#include "brismal/shell/startup_registration.h"

#include "platform/win32/startup_entry.h"

namespace brismal {

namespace {

class RegistryStartup final : public PluginStartup {
public:
    explicit RegistryStartup(QString location)
        : m_location(location.toStdWString()) {}

    void setup(std::string name, std::string executable,
               std::vector<std::string> arguments) override {
        // The executable comes already quoted and each argument is added as it stands after one
        // space, giving a line such as "C:\app.exe" --hidden with the quotes around the path only.
        std::string command = executable;
        for (const auto& argument : arguments)
            command += " " + argument;
        m_entry.emplace(m_location, QString::fromStdString(name).toStdWString());
        m_command = QString::fromStdString(command).toStdWString();
    }

    QCoro::Task<bool> isEnabled() override { co_return m_entry && m_entry->isEnabled(m_command); }

    QCoro::Task<bool> enable() override {
        if (!m_entry)
            co_return false;
        m_entry->enable(m_command);
        // The result is read back from the entry, so a write that did not take gives false.
        co_return m_entry->isEnabled(m_command);
    }

    QCoro::Task<bool> disable() override {
        if (!m_entry)
            co_return false;
        m_entry->disable();
        co_return true;
    }

private:
    std::wstring m_location;
    std::optional<platform::win32::StartupEntry> m_entry;
    std::wstring m_command;
};

} // namespace

std::unique_ptr<PluginStartup> makeSystemStartup(StartupRegistrationOptions options) {
    return std::make_unique<RegistryStartup>(
        options.location.isEmpty() ? QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion")
                                   : options.location);
}

} // namespace brismal
