// The desktop program `brismal` in an X display of its own against the relay stand-in: its window
// shows the pairing QR code, which decodes to the code a phone pairs with; a second start brings
// the running window to the front and ends with 0; a hidden start shows no window while a tray
// holds the icon, and shows it where there is no tray.
#include "testing/phone/phone_sim.h"
#include "testing/relay/relay_standin.h"
#include "testing/test_main/await.h"
#include "testing/virtual_display/virtual_display.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::await;
using testing_support::spinUntil;
namespace json = platform::json;

namespace {

class DesktopWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_relay.listen();
    }
    void TearDown() override {
        for (auto& program : m_programs) {
            if (program->state() != QProcess::NotRunning) {
                program->kill();
                program->waitForFinished(10000);
            }
        }
    }

    // brismal in `display`, in a home of the test's own, with the relay stand-in as its service.
    QProcess& start(const testing_display::VirtualDisplay& display, QStringList arguments = {}) {
        auto program = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const QString home = m_dir.filePath(QStringLiteral("home"));
        const QString runtime = m_dir.filePath(QStringLiteral("runtime"));
        QDir().mkpath(home);
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        environment.insert(QStringLiteral("DISPLAY"), display.name());
        environment.insert(QStringLiteral("HOME"), home);
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
        environment.insert(QStringLiteral("CODEX_HOME"), home + QStringLiteral("/codex"));
        environment.insert(QStringLiteral("PELVARO_ACCEPTANCE_HOME"),
                           m_dir.filePath(QStringLiteral("acceptance")));
        environment.insert(QStringLiteral("PELVARO_ACCEPTANCE_RELAY_PORT"),
                           QString::number(m_relay.port()));
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        program->setProcessEnvironment(environment);
        program->setProgram(QStringLiteral(PELVARO_BRISMAL_PATH));
        program->setArguments(arguments);
        program->start();
        m_programs.push_back(std::move(program));
        return *m_programs.back();
    }
    // The code the QR code on the screen decodes to, once there is one.
    static std::string shownCode(const testing_display::VirtualDisplay& display) {
        return testing_display::shownQrCode(display, 180s).toStdString();
    }
    static bool mapStateBecomes(const testing_display::VirtualDisplay& display,
                                const QString& state) {
        return spinUntil([&] { return display.mapState(QStringLiteral("Pelvaro")) == state; },
                         120s);
    }
    static bool ends(QProcess& program) {
        return spinUntil([&] { return program.state() == QProcess::NotRunning; }, 120s);
    }

    QTemporaryDir m_dir;
    testing_relay::RelayStandIn m_relay;
    std::vector<std::unique_ptr<QProcess>> m_programs;
};

TEST_F(DesktopWindowTest, TheWindowsQrCodePairsAPhoneAndASecondStartEndsWithZero) {
    testing_display::VirtualDisplay display({});
    ASSERT_TRUE(display.isValid()) << display.failure().toStdString();
    QProcess& first = start(display);
    ASSERT_TRUE(mapStateBecomes(display, QStringLiteral("IsViewable")))
        << first.readAllStandardError().toStdString();
    const std::string code = shownCode(display);
    ASSERT_TRUE(code.starts_with("quilmar-pair:v1:")) << first.readAllStandardError().toStdString();

    testing_phone::PhoneOptions options;
    options.clientId = "window-phone";
    options.timeout = 30s;
    testing_phone::PhoneSimulator phone(testing_phone::decodeOffer(code), options);
    const json::object info = await(phone.pair(), 30s);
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
