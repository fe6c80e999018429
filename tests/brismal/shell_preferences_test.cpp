/*
 * Checks how the shell's two flags are loaded from and saved to the secure store. Each test
 * prepares the store through the fixture, loads the preferences with the same options, and
 * compares the flags or the stored record. A missing or unusable flag falls back to true and a
 * corrupt record is dropped, but a store that cannot be opened makes the load itself fail.
 */
#include "brismal/runtime/shell_preferences.h"

#include "secure_store_fixture.h"

#include <vector>

using brismal::RecordCheck;
using brismal::ShellPreferences;
using testing_support::await;
namespace json = platform::json;

namespace {

class ShellPreferencesTest : public brismal_tests::SecureStoreFixture {
protected:
    // The tests write and read the record under this name directly, so it has to equal the one the
    // preferences use.
    static constexpr const char* key = "codex_companion_shell_prefs_v1";

    ShellPreferences load() { return await(ShellPreferences::load(options())); }
};

TEST_F(ShellPreferencesTest, StoredFlagsAreReadAndMissingOnesAreTrue) {
    struct Case {
        std::optional<json::object> record;
        bool launchAtStartup;
        bool closeToTray;
    };
    // The last row has values of the wrong type, a string and a number: they count as missing, so
    // 0 is read as true and not as false.
    const std::vector<Case> cases = {
        {std::nullopt, true, true},
        {json::object{}, true, true},
        {json::object{{"closeToTray", false}}, true, false},
        {json::object{{"launchAtStartup", false}, {"closeToTray", true}}, false, true},
        {json::object{{"launchAtStartup", false}, {"closeToTray", false}}, false, false},
        {json::object{{"launchAtStartup", "no"}, {"closeToTray", 0}}, true, true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.record ? platform::dumpJson(*item.record) : "no record");
        // The cases share one store, so the row without a record has to remove the key rather than
        // just skip the write.
        if (item.record)
            await(store().write(key, *item.record));
        else
            await(store().remove(key));
        const ShellPreferences preferences = load();
        EXPECT_EQ(preferences.launchAtStartup(), item.launchAtStartup);
        EXPECT_EQ(preferences.closeToTray(), item.closeToTray);
    }
}

TEST_F(ShellPreferencesTest, ACorruptRecordIsDeletedAndTheDefaultsApply) {
    // The entry under the key is the text of an array where an object is expected; the entry
    // beside it is valid and has to survive.
    json::object file{{key, "[]"}, {"identity", "{}"}};
    writeSealedStore(platform::dumpJson(file));
    const ShellPreferences preferences = load();
    EXPECT_TRUE(preferences.launchAtStartup());
    EXPECT_TRUE(preferences.closeToTray());
    // The load itself deleted the entry: even a strict read finds nothing there, and does not
    // fail.
    EXPECT_EQ(await(store().read(key, RecordCheck::strict)), std::nullopt);
    EXPECT_EQ(await(store().read("identity", RecordCheck::strict)), json::object{});
}

TEST_F(ShellPreferencesTest, SaveStoresBothFlagsAsTheyAreNow) {
    ShellPreferences preferences = load();
    preferences.setLaunchAtStartup(false);
    await(preferences.save());
    // The flag that was never set is written as well, with its default, so the record is complete
    // after the first save.
    EXPECT_EQ(await(store().read(key, RecordCheck::strict)),
              (json::object{{"launchAtStartup", false}, {"closeToTray", true}}));

    preferences.setCloseToTray(false);
    preferences.setLaunchAtStartup(true);
    await(preferences.save());
    const ShellPreferences reloaded = load();
    EXPECT_TRUE(reloaded.launchAtStartup());
    EXPECT_FALSE(reloaded.closeToTray());
}

TEST_F(ShellPreferencesTest, AStoreThatCannotBeOpenedFailsTheLoad) {
    // Unlike a corrupt record, this must not end in defaults: the failure reaches the caller.
    writeRawStore("not sealed");
    EXPECT_EQ(brismal_tests::awaitedFailure(ShellPreferences::load(options())),
              "data_protection_failed");
}

} // namespace
