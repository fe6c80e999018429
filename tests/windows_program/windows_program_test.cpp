// The cross-built Windows program under Wine, in an X display of its own and an acceptance home
// against the relay stand-in: its window titled "Pelvaro" shows the pairing QR code, and the phone
// simulator pairs with the code it decodes to and is answered.
#include "testing/phone/phone_sim.h"
#include "testing/relay/relay_standin.h"
#include "testing/test_main/await.h"
#include "testing/virtual_display/virtual_display.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::await;
using testing_support::spinUntil;
namespace json = platform::json;

namespace {

// Wine's drive Z: is the root of this machine's file system.
QString windowsPath(const QString& path) {
    return QStringLiteral("Z:") + QDir::toNativeSeparators(path).replace(u'/', u'\\');
}

class WindowsProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        endPrefix();
        m_relay.listen();
    }
    void TearDown() override {
        if (m_program.state() != QProcess::NotRunning) {
            m_program.kill();
            m_program.waitForFinished(10000);
        }
        endPrefix();
    }

    // Every process of the prefix ends with its server. One left running, by this test or an
    // earlier run, would hold the single-instance mutex, and a start would only hand over to it.
    static void endPrefix() {
        for (const char* step : {"-k", "-w"}) {
            QProcess server;
            server.setProcessEnvironment(wineEnvironment());
            server.start(QStringLiteral("wineserver"), {QString::fromLatin1(step)});
            server.waitForFinished(30000);
        }
    }

    static QProcessEnvironment wineEnvironment() {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("WINEPREFIX"), QStringLiteral(PELVARO_WINE_PREFIX));
        environment.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
        // No prompt to fetch Mono or Gecko, which the program does not use.
        environment.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml="));
        return environment;
    }

    void start(const testing_display::VirtualDisplay& display) {
        QProcessEnvironment environment = wineEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), display.name());
        environment.insert(QStringLiteral("PELVARO_ACCEPTANCE_HOME"),
                           windowsPath(m_dir.filePath(QStringLiteral("acceptance"))));
        environment.insert(QStringLiteral("PELVARO_ACCEPTANCE_RELAY_PORT"),
                           QString::number(m_relay.port()));
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        m_program.setProcessEnvironment(environment);
        m_program.setProcessChannelMode(QProcess::MergedChannels);
        m_program.start(QStringLiteral("wine"), {QStringLiteral(PELVARO_WINDOWS_PROGRAM)});
    }
    std::string output() { return m_program.readAll().toStdString(); }

    QTemporaryDir m_dir;
    testing_relay::RelayStandIn m_relay;
    QProcess m_program;
};

TEST_F(WindowsProgramTest, ItsWindowShowsTheQrCodeThatPairsAPhone) {
    testing_display::VirtualDisplay display({});
    ASSERT_TRUE(display.isValid()) << display.failure().toStdString();
    start(display);
    // Wine's first start in a new prefix sets the prefix up, which takes a while.
    ASSERT_TRUE(spinUntil(
        [&] { return display.mapState(QStringLiteral("Pelvaro")) == QStringLiteral("IsViewable"); },
        180s))
        << output();

    const std::string code = testing_display::shownQrCode(display, 60s).toStdString();
    ASSERT_TRUE(code.starts_with("quilmar-pair:v1:")) << output();

    testing_phone::PhoneOptions options;
    options.clientId = "windows-phone";
    options.timeout = 30s;
    testing_phone::PhoneSimulator phone(testing_phone::decodeOffer(code), options);
    const json::object info = await(phone.pair(), 30s);
    EXPECT_TRUE(info.contains("hostname")) << platform::dumpJson(info);
    // The session service answers from its store in the acceptance home.
    const json::object projects =
        await(phone.request("project.list.request", {{"preferCached", true}}), 30s);
    const auto* list = projects.if_contains("projects");
    EXPECT_TRUE(list && list->is_array()) << platform::dumpJson(projects);
    EXPECT_EQ(m_program.state(), QProcess::Running) << output();
}

} // namespace
