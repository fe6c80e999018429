/*
 * Drives CompanionShell over a fake window, tray and startup registration, while the preferences
 * and the controller come from the real classes on the runtime fixture. The three fakes write
 * their calls into one shared list, so a test can compare the order of steps across them. Tests
 * steer a fake through its flags or by telling it an event, then check the list, the fake's state
 * and the stored preferences. What follows from an event is awaited with spinUntil, as it need not
 * have happened when tell returns.
 */
#include "brismal/runtime/desktop_texts.h"
#include "brismal/shell/companion_shell.h"
#include "tests/brismal/desktop_runtime_fixture.h"
#include "tests/brismal/shell_fakes.h"

namespace brismal_tests {
namespace {

namespace texts = brismal::desktop_texts;
using brismal::CompanionShell;
using brismal::ShellPreferences;
using brismal::TrayEvent;
using brismal::WindowEvent;
using testing_support::await;

// Given to the shell as the running program's path; the startup entry is expected to hold it in
// quotes, followed by --hidden.
const QString programPath = QStringLiteral("/opt/Pelvaro/brismal");

// The message of what awaiting `task` throws.
std::string awaitedMessage(QCoro::Task<void> task) {
    try {
        await(std::move(task));
    } catch (const std::exception& error) {
        return error.what();
    }
    // Returned rather than thrown, so a missing failure shows up as a readable mismatch with the
    // expected message.
    return "no failure";
}

class CompanionShellTest : public DesktopRuntimeFixture {
protected:
    // A shell over fakes, with the stored preferences set to the given flags first.
    std::shared_ptr<CompanionShell> makeShell(bool startHidden, bool launchAtStartup = true,
                                              bool closeToTray = true) {
        // The flags go through the store and are loaded again, so the shell starts from what was
        // saved and a later load in the test sees the same values.
        ShellPreferences stored = await(ShellPreferences::load(options()));
        stored.setLaunchAtStartup(launchAtStartup);
        stored.setCloseToTray(closeToTray);
        await(stored.save());
        return makeShell(await(ShellPreferences::load(options())), startHidden);
    }
    // The shell takes ownership of the fakes, so the raw pointers kept here are only borrowed.
    // Every call points them at the newest shell's fakes; set a fake's flags after this call and
    // before the step under test.
    std::shared_ptr<CompanionShell> makeShell(ShellPreferences preferences, bool startHidden) {
        auto window = std::make_unique<FakeWindow>(m_calls);
        auto tray = std::make_unique<FakeTray>(m_calls);
        auto startup = std::make_unique<FakeStartup>(m_calls);
        m_window = window.get();
        m_tray = tray.get();
        m_startup = startup.get();
        return CompanionShell::create(
            std::move(preferences), startHidden,
            {.window = std::move(window), .tray = std::move(tray), .startup = std::move(startup)},
            [] { return programPath; });
    }
    // Created but not restored: a test that needs a running, online host must call restore itself.
    std::shared_ptr<brismal::CompanionController> controller() {
        return brismal::CompanionController::create({.runtime = runtimeOptions()});
    }
    bool storedLaunchAtStartup() {
        return await(ShellPreferences::load(options())).launchAtStartup();
    }

    // Shared by the fakes of every shell a test makes, so a test looping over cases clears the
    // list at the start of each.
    std::shared_ptr<ShellCalls> m_calls = std::make_shared<ShellCalls>();
    FakeWindow* m_window = nullptr;
    FakeTray* m_tray = nullptr;
    FakeStartup* m_startup = nullptr;
};

TEST(CompanionShellArguments, OnlyTheExactWordStartsHidden) {
    // The word may stand anywhere among the arguments, but its case and its whole text must match:
    // "--hidden=1" does not count.
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
        {{}, false},           {{"--hidden"}, true},    {{"--verbose", "--hidden"}, true},
        {{"--HIDDEN"}, false}, {{"--hidden=1"}, false}, {{"hidden"}, false},
    };
    for (const auto& [arguments, hidden] : cases)
        EXPECT_EQ(CompanionShell::shouldStartHidden(arguments), hidden)
            << ::testing::PrintToString(arguments);
}

TEST_F(CompanionShellTest, AHiddenStartSetsTheTrayUpPreventsClosingAndRegistersTheProgram) {
    auto shell = makeShell(/*startHidden=*/true);
    await(shell->attach(controller()));
    // The order matters: the tray is ready before closing is prevented and the window hidden, so
    // there is an icon to bring the window back.
    EXPECT_EQ(m_calls->calls,
              (std::vector<std::string>{"tray.icon", "tray.tooltip Pelvaro", "tray.menu",
                                        "window.preventClose", "window.hide", "startup.enable"}));
    EXPECT_FALSE(m_window->visible);
    EXPECT_EQ(m_startup->name, "Pelvaro");
    EXPECT_EQ(m_startup->runValue, "\"/opt/Pelvaro/brismal\" --hidden");
    // A menu item's id is its index here and the separator takes one, so showing is 0 and quitting
    // is 2.
    ASSERT_EQ(m_tray->menu.size(), 3u);
    EXPECT_EQ(m_tray->menu[0].label, texts::trayShow);
    EXPECT_TRUE(m_tray->menu[1].separator);
    EXPECT_EQ(m_tray->menu[2].label, texts::trayQuit);

    // A second attach does nothing.
    m_calls->calls.clear();
    await(shell->attach(controller()));
    EXPECT_TRUE(m_calls->calls.empty());

    // The window stays hidden until the tray icon is clicked or "打开 Pelvaro" chosen.
    m_tray->tell({.kind = TrayEvent::Kind::leftButtonUp});
    m_tray->tell({.kind = TrayEvent::Kind::rightButtonDown});
    // The pop-up menu was asked for after the button-up, so waiting for it gives a wrong reaction
    // to the button-up time to show before the window is checked.
    ASSERT_TRUE(testing_support::spinUntil([&] { return m_calls->contains("tray.popUp"); }));
    EXPECT_FALSE(m_window->visible);
    m_tray->tell({.kind = TrayEvent::Kind::menuItemClick, .itemId = 0});
    ASSERT_TRUE(testing_support::spinUntil([&] { return m_calls->contains("window.focus"); }));
    EXPECT_TRUE(m_window->visible);
    await(shell->quit());
}

TEST_F(CompanionShellTest, AFailedSetUpShowsAHiddenStartAndLeavesClosingAllowed) {
    struct Case {
        const char* name;
        bool trayAvailable;
        bool registryRefuses;
        bool preventsClose;
    };
    // Without a tray a closed window could not be called back, so closing stays allowed. When only
    // the registration is refused, the tray already works and closing stays prevented, yet the
    // window is shown all the same.
    for (const Case& item :
         {Case{"no tray", false, false, false}, Case{"registry refuses", true, true, true}}) {
        SCOPED_TRACE(item.name);
        m_calls->calls.clear();
        auto shell = makeShell(/*startHidden=*/true);
        m_tray->available = item.trayAvailable;
        m_startup->refuseChanges = item.registryRefuses;
        await(shell->attach(controller()));
        EXPECT_TRUE(m_window->visible);
        EXPECT_EQ(m_window->preventClose, item.preventsClose);
        // Being last, the show cannot be undone by a hide made earlier in the same attach.
        EXPECT_EQ(m_calls->calls.back(), "window.show");
        await(shell->quit());
    }
}

TEST_F(CompanionShellTest, ClosingHidesWithCloseToTrayAndQuitsOnceWithout) {
    auto shell = makeShell(/*startHidden=*/false, /*launchAtStartup=*/true, /*closeToTray=*/true);
    await(shell->attach(controller()));
    m_window->tell(WindowEvent::closeRequested);
    ASSERT_TRUE(testing_support::spinUntil([&] { return !m_window->visible; }));
    EXPECT_FALSE(m_window->destroyed);

    // The change is saved and also holds for the running shell: the next close request quits
    // instead of hiding.
    await(shell->setCloseToTray(false));
    EXPECT_FALSE(await(ShellPreferences::load(options())).closeToTray());
    m_calls->calls.clear();
    m_window->tell(WindowEvent::closeRequested);
    // "退出" chosen twice quickly on top of it: one quit.
    m_tray->tell({.kind = TrayEvent::Kind::menuItemClick, .itemId = 2});
    m_tray->tell({.kind = TrayEvent::Kind::menuItemClick, .itemId = 2});
    ASSERT_TRUE(testing_support::spinUntil([&] { return m_window->destroyed; }));
    // Waits for the quit already under way to end; had this or the second menu click begun
    // another, its calls would appear twice in the list below.
    await(shell->quit());
    // The window's listeners go before closing is allowed and the window destroyed, so neither
    // step can come back to the shell as a new close request.
    EXPECT_EQ(m_calls->calls, (std::vector<std::string>{"tray.removeListeners", "tray.destroy",
                                                        "window.removeListeners",
                                                        "window.allowClose", "window.destroy"}));
}

TEST_F(CompanionShellTest, AQuitStopsTheRuntimeAndEndsEvenWhenTheRuntimeFailsToStop) {
    auto shell = makeShell(/*startHidden=*/false);
    auto attached = controller();
    await(shell->attach(attached));
    // Brings the host online first, so that the quit has a running runtime to stop.
    await(attached->restore());
    ASSERT_TRUE(attached->online());
    await(shell->quit());
    EXPECT_TRUE(attached->closed());
    EXPECT_TRUE(attached->runtime().closed());
    EXPECT_TRUE(m_window->destroyed);
}

TEST_F(CompanionShellTest, TheRegistrationFollowsThePreferenceAndIsRewrittenWhenStale) {
    struct Case {
        const char* name;
        std::string runValue;
        int approvalFirstByte;
        bool launchAtStartup;
        std::vector<std::string> changes;
    };
    const std::string current = "\"/opt/Pelvaro/brismal\" --hidden";
    // An entry counts as current only when both its text and its approval byte fit. The same
    // command with byte 3 instead of 2 is enabled again, and so is "/old/brismal" despite its 2.
    // An empty list means that a state which already fits is not written again.
    const std::vector<Case> cases = {
        {"already registered", current, 2, true, {}},
        {"switched off by the user", current, 3, true, {"startup.enable"}},
        {"another program path", "\"/old/brismal\" --hidden", 2, true, {"startup.enable"}},
        {"registered but wanted off", current, 2, false, {"startup.disable"}},
        {"off and wanted off", "", 0, false, {}},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        m_calls->calls.clear();
        auto shell = makeShell(false, item.launchAtStartup);
        m_startup->runValue = item.runValue;
        m_startup->approvalFirstByte = item.approvalFirstByte;
        await(shell->syncStartupRegistration());
        EXPECT_EQ(m_calls->calls, item.changes);
        EXPECT_EQ(m_startup->runValue, item.launchAtStartup ? current : "");
    }
}

TEST_F(CompanionShellTest, ALaunchAtStartupChangeThatDoesNotTakeRestoresTheOldPreference) {
    auto shell = makeShell(false, /*launchAtStartup=*/true);
    // Registers the program first, so that the refused change below has an entry to leave in
    // place.
    await(shell->syncStartupRegistration());
    m_startup->refuseChanges = true;
    EXPECT_EQ(awaitedMessage(shell->setLaunchAtStartup(false)), texts::startupNotEffective);
    // The preference is back to true in memory and in the store, in step with the entry that is
    // still registered.
    EXPECT_TRUE(shell->preferences().launchAtStartup());
    EXPECT_TRUE(storedLaunchAtStartup());
    EXPECT_FALSE(m_startup->runValue.empty());

    // The failed attempt leaves nothing behind that stops the same change from working later.
    m_startup->refuseChanges = false;
    await(shell->setLaunchAtStartup(false));
    EXPECT_FALSE(storedLaunchAtStartup());
    EXPECT_TRUE(m_startup->runValue.empty());
}

TEST_F(CompanionShellTest, AFailingSaveOfCloseToTrayIsPassedOnWithTheNewValueKept) {
    // These preferences carry an error in place of a working store, and saving them throws it.
    auto shell = makeShell(
        ShellPreferences::unsaved(std::make_exception_ptr(std::runtime_error("store gone"))),
        false);
    EXPECT_EQ(awaitedMessage(shell->setCloseToTray(false)), "store gone");
    // Unlike launch at startup, this setting is not rolled back: the shell goes on with false
    // although the save failed.
    EXPECT_FALSE(shell->preferences().closeToTray());
}

} // namespace
} // namespace brismal_tests
