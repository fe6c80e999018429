// The Windows program's one instance under Wine: a start with --hidden waits in the tray with no
// window shown, and a second start hands over to it, ending with 0 without a word of failure, and
// the first window comes to the front.
#include "tests/windows_program/wine_program_fixture.h"

using namespace std::chrono_literals;
using testing_support::spinUntil;

namespace {

class WindowsShellTest : public testing_wine::WineProgramTest {};

TEST_F(WindowsShellTest, AHiddenStartWaitsInTheTrayAndASecondStartBringsItsWindowForward) {
    testing_display::VirtualDisplay display({.withTray = true});
    ASSERT_TRUE(display.isValid()) << display.failure().toStdString();
    QProcess& first = start(display, {QStringLiteral("--hidden")});
    ASSERT_TRUE(spinUntil([&] { return trayIcon(display).has_value(); }, 300s)) << output();
    EXPECT_NE(display.mapState(QStringLiteral("Pelvaro")), QStringLiteral("IsViewable"));

    QProcess& second = start(display);
    ASSERT_TRUE(ends(second)) << output();
    const QByteArray said = second.readAll();
    m_output += said;
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << output();
    // The first answered once its window was shown: the second has no failure to tell.
    EXPECT_EQ(said.indexOf("brismal: the running instance"), -1) << said.toStdString();
    EXPECT_TRUE(mapStateBecomes(display, QStringLiteral("IsViewable"))) << output();
    EXPECT_EQ(first.state(), QProcess::Running) << output();
}

} // namespace
