#pragma once

#include "brismal/runtime/secure_store.h"

#include <QCoroTask>

#include <exception>
#include <optional>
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
    // The defaults, for a program whose store cannot be read: they hold in memory, and every
    // save fails with `failure`.
    static ShellPreferences unsaved(std::exception_ptr failure);

    // Stores both flags as they are now.
    QCoro::Task<void> save() const;

    bool launchAtStartup() const { return m_launchAtStartup; }
    void setLaunchAtStartup(bool on) { m_launchAtStartup = on; }
    bool closeToTray() const { return m_closeToTray; }
    void setCloseToTray(bool on) { m_closeToTray = on; }

private:
    explicit ShellPreferences(CredentialStore store)
        : m_store(std::move(store)) {}
    explicit ShellPreferences(std::exception_ptr storeFailure)
        : m_storeFailure(std::move(storeFailure)) {}

    std::optional<CredentialStore> m_store;
    std::exception_ptr m_storeFailure;
    bool m_launchAtStartup = true;
    bool m_closeToTray = true;
};

} // namespace brismal
