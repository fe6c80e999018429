// The desktop program `brismal` in an X display of its own against the relay stand-in: its window
// shows the pairing QR code, which decodes to the code a phone pairs with; a second start brings
// the running window to the front and ends with 0; a hidden start shows no window while a tray
// holds the icon, and shows it where there is no tray.
#include "tests/window/program_in_display.h"

#include <QFileInfo>

using namespace std::chrono_literals;
using testing_support::await;
namespace json = platform::json;

namespace {

using DesktopWindowTest = testing_window::ProgramInDisplay;

TEST_F(DesktopWindowTest, TheWindowsQrCodePairsAPhoneAndASecondStartEndsWithZero) {
    testing_display::VirtualDisplay display({});
    ASSERT_TRUE(display.isValid()) << display.failure().toStdString();
    QProcess& first = start(display);
    ASSERT_TRUE(mapStateBecomes(display, QStringLiteral("IsViewable")))
        << first.readAllStandardError().toStdString();
    const std::string code = shownCode(display);
    ASSERT_TRUE(code.starts_with("quilmar-pair:v1:")) << first.readAllStandardError().toStdString();

    const auto phone = phoneFor(code, "window-phone");
    const json::object info = await(phone->pair(), 30s);
    EXPECT_TRUE(info.contains("hostname")) << platform::dumpJson(info);

    QProcess& second = start(display);
    ASSERT_TRUE(ends(second));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_EQ(display.mapState(QStringLiteral("Pelvaro")), QStringLiteral("IsViewable"));
}

TEST_F(DesktopWindowTest, AHiddenStartStaysInTheTrayUntilASecondStartShowsTheWindow) {
    testing_display::VirtualDisplay display({.withTray = true});
    ASSERT_TRUE(display.isValid()) << display.failure().toStdString();
    QProcess& first = start(display, {QStringLiteral("--hidden")});
    // Hidden from the start: the window exists and stays unmapped.
    ASSERT_TRUE(mapStateBecomes(display, QStringLiteral("IsUnMapped")))
        << first.readAllStandardError().toStdString();
    testing_support::spinFor(3s);
    EXPECT_EQ(display.mapState(QStringLiteral("Pelvaro")), QStringLiteral("IsUnMapped"));

    QProcess& second = start(display);
    ASSERT_TRUE(ends(second));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(mapStateBecomes(display, QStringLiteral("IsViewable")));
    EXPECT_FALSE(shownCode(display).empty());
}

TEST_F(DesktopWindowTest, AHiddenStartWithoutATrayShowsTheWindowSoTheProgramCanBeReached) {
    testing_display::VirtualDisplay display({});
    ASSERT_TRUE(display.isValid()) << display.failure().toStdString();
    QProcess& first = start(display, {QStringLiteral("--hidden")});
    EXPECT_TRUE(mapStateBecomes(display, QStringLiteral("IsViewable")))
        << first.readAllStandardError().toStdString();
}

TEST_F(DesktopWindowTest, AProgramWithoutItsApplicationLibraryEndsWithOne) {
    const QString lone = m_dir.filePath(QStringLiteral("lone/brismal"));
    QDir().mkpath(QFileInfo(lone).path());
    // A private runtime folder of its own: with any other mode Qt falls back to one that every
    // program of this user shares, where another test's instance would answer this start.
    QFile::setPermissions(QFileInfo(lone).path(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ASSERT_TRUE(QFile::copy(QStringLiteral(PELVARO_BRISMAL_PATH), lone));
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("lone")));
    program.setProcessEnvironment(environment);
    program.start(lone, {});
    ASSERT_TRUE(ends(program));
    EXPECT_EQ(program.exitCode(), 1);
    EXPECT_TRUE(program.readAllStandardError().contains("brismal:"));
}

} // namespace
