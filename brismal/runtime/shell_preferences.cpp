/*
 * Moves the shell's two flags between memory and one record of the secure store. An object from
 * load() keeps its store for later saves; one from unsaved() has only the failure, which save()
 * throws again.
 */
#include "brismal/runtime/shell_preferences.h"

namespace brismal {

namespace json = platform::json;

QCoro::Task<ShellPreferences> ShellPreferences::load(CredentialStoreOptions options) {
    ShellPreferences preferences{CredentialStore(std::move(options))};
    auto reading = preferences.m_store->read(std::string(storeKey));
    const std::optional<json::object> record = co_await std::move(reading);
    if (record) {
        preferences.m_launchAtStartup =
            platform::jsonBool(*record, "launchAtStartup").value_or(true);
        preferences.m_closeToTray = platform::jsonBool(*record, "closeToTray").value_or(true);
    }
    co_return preferences;
}

ShellPreferences ShellPreferences::unsaved(std::exception_ptr failure) {
    return ShellPreferences(std::move(failure));
}

// Not a coroutine: without a store the failure is thrown by the call itself, not when the task is
// awaited.
QCoro::Task<void> ShellPreferences::save() const {
    if (!m_store)
        std::rethrow_exception(m_storeFailure);
    const json::object record{{"launchAtStartup", m_launchAtStartup},
                              {"closeToTray", m_closeToTray}};
    // write() makes the JSON text before it returns, so the task does not need the local record.
    return m_store->write(std::string(storeKey), record);
}

} // namespace brismal
