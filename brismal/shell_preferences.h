#pragma once

#include "brismal/secure_store.h"

#include <QCoroTask>

#include <string_view>

namespace brismal {

// The companion shell's two settings, kept in the secure store as
// {"launchAtStartup": bool, "closeToTray": bool}; a flag that is absent (or not a bool) is true.
class ShellPreferences {
public:
    static constexpr std::string_view storeKey = "codex_companion_shell_prefs_v1";

    // Reads the record forgivingly: a missing or corrupt record (which is deleted) gives the
    // defaults. Fails only when the store itself fails.
    static QCoro::Task<ShellPreferences> load(CredentialStoreOptions options = {});

    // Stores both flags as they are now.
    QCoro::Task<void> save() const;

    bool launchAtStartup() const { return m_launchAtStartup; }
    void setLaunchAtStartup(bool on) { m_launchAtStartup = on; }
    bool closeToTray() const { return m_closeToTray; }
    void setCloseToTray(bool on) { m_closeToTray = on; }

private:
    explicit ShellPreferences(CredentialStore store)
        : m_store(std::move(store)) {}

    CredentialStore m_store;
    bool m_launchAtStartup = true;
    bool m_closeToTray = true;
};

} // namespace brismal
