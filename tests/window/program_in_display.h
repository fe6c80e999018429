// The program `brismal` started in an X display of the test's own, in a home of its own, with
// the relay stand-in as its service; every wait is an event with a generous bound.
#pragma once

#include "testing/phone/phone_sim.h"
#include "testing/relay/relay_standin.h"
#include "testing/test_main/await.h"
#include "testing/virtual_display/virtual_display.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace testing_window {

// Fixture whose programs share one home, runtime folder, acceptance home and relay. That sharing
// lets a second start meet the running instance, or a restart find the state the one before left.
class ProgramInDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        // Has to listen before environment() is called, which hands the relay's port to the
        // program.
        m_relay.listen();
        QDir().mkpath(m_home);
        QDir().mkpath(m_runtime);
        // mkpath leaves the mode to the umask, while Qt accepts a runtime folder only if its owner
        // alone has access.
        QFile::setPermissions(m_runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // Ends what a test left running, also after a failed assertion, before the members and the
    // temporary folder go. Each killed program gets up to 10 seconds to finish.
    void TearDown() override {
        for (auto& program : m_programs) {
            if (program->state() != QProcess::NotRunning) {
                program->kill();
                program->waitForFinished(10000);
            }
        }
    }

    QProcessEnvironment environment(const QString& display) const {
        // Starts from the inherited environment so that search paths and the like remain, then
        // redirects the folders the program would otherwise share with the user's own session.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), display);
        environment.insert(QStringLiteral("HOME"), m_home);
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home + QStringLiteral("/config"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), m_home + QStringLiteral("/data"));
        environment.insert(QStringLiteral("CODEX_HOME"), m_home + QStringLiteral("/codex"));
        environment.insert(QStringLiteral("PELVARO_ACCEPTANCE_HOME"), m_acceptance);
        environment.insert(QStringLiteral("PELVARO_ACCEPTANCE_RELAY_PORT"),
                           QString::number(m_relay.port()));
        // An inherited platform such as offscreen would keep the windows off the X display. A test
        // that wants one inserts it into the returned copy.
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        return environment;
    }
    QProcess& start(QProcessEnvironment environment, QStringList arguments = {}) {
        auto program = std::make_unique<QProcess>();
        program->setProcessEnvironment(std::move(environment));
        program->setProgram(QStringLiteral(PELVARO_BRISMAL_PATH));
        program->setArguments(std::move(arguments));
        // Returns before the program is up, and a failure to launch is not reported here; callers
        // wait for a window, a code or the end.
        program->start();
        m_programs.push_back(std::move(program));
        // The vector holds pointers, so this reference stays valid when a later start makes it
        // grow. Tests rely on that when they keep `first` while starting `second`.
        return *m_programs.back();
    }
    QProcess& start(const testing_display::VirtualDisplay& display, QStringList arguments = {}) {
        return start(environment(display.name()), std::move(arguments));
    }

    static bool ends(QProcess& program) {
        using namespace std::chrono_literals;
        // QProcess notices an exit through event processing, so a plain sleeping loop would not
        // see the state change. A crash also counts as an end, which is why tests check the exit
        // status or code afterwards.
        return testing_support::spinUntil([&] { return program.state() == QProcess::NotRunning; },
                                          120s);
    }
    // The code the QR code on the screen decodes to, once there is one.
    static std::string shownCode(const testing_display::VirtualDisplay& display) {
        using namespace std::chrono_literals;
        return testing_display::shownQrCode(display, 180s).toStdString();
    }
    // Waits for the window titled Pelvaro to reach an X map state, such as IsViewable when shown
    // or IsUnMapped when it exists but is hidden; false after 120 seconds.
    static bool mapStateBecomes(const testing_display::VirtualDisplay& display,
                                const QString& state) {
        using namespace std::chrono_literals;
        return testing_support::spinUntil(
            [&] { return display.mapState(QStringLiteral("Pelvaro")) == state; }, 120s);
    }
    // A phone for the pairing code `code`, patient with a program on a loaded machine.
    static std::unique_ptr<testing_phone::PhoneSimulator> phoneFor(const std::string& code,
                                                                   std::string clientId) {
        using namespace std::chrono_literals;
        testing_phone::PhoneOptions options;
        options.clientId = std::move(clientId);
        options.timeout = 30s;
        return std::make_unique<testing_phone::PhoneSimulator>(testing_phone::decodeOffer(code),
                                                               options);
    }

    // Stays the first member: the three paths below are initialised from it, and being destroyed
    // last it removes the folder only after the relay and the process objects are gone.
    QTemporaryDir m_dir;
    QString m_home = m_dir.filePath(QStringLiteral("home"));
    QString m_runtime = m_dir.filePath(QStringLiteral("runtime"));
    QString m_acceptance = m_dir.filePath(QStringLiteral("acceptance"));
    testing_relay::RelayStandIn m_relay;
    std::vector<std::unique_ptr<QProcess>> m_programs;
};

} // namespace testing_window
