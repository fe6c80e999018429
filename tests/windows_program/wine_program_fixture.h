// The cross-built Windows program `brismal.exe` under Wine, in an X display of its own and an
// acceptance home, against the relay stand-in; the Windows Codex CLI that the set-up installed,
// laid out where a user's npm or the program's own folder puts it, in a Codex home that talks to
// the loopback model server. The prefix is the project's Codex-ready one (prepare-prefix); every
// test has it to itself (the suite's tests take one lock). Every wait is an event with a bound
// generous enough for Wine, which starts Codex several times slower than Windows does.
#pragma once

#include "testing/model_server/codex_home.h"
#include "testing/model_server/model_server.h"
#include "testing/phone/phone_sim.h"
#include "testing/relay/relay_standin.h"
#include "testing/test_main/await.h"
#include "testing/virtual_display/virtual_display.h"
#include "testing/wine_codex/wine_codex.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

// Failure messages show JSON as JSON.
namespace boost::json {
inline void PrintTo(const object& value, std::ostream* out) {
    *out << platform::dumpJson(value);
}
} // namespace boost::json

namespace testing_wine {

using namespace std::chrono_literals;

// The Wine processes of `prefix` whose command line names `program` (any case), by process id.
std::vector<qint64> prefixProcesses(const QString& prefix, const QString& program);

// Copies a tree as hard links (the Windows Codex CLI is hundreds of megabytes); false on failure.
bool linkTree(const QString& from, const QString& to);

class WineProgramTest : public ::testing::Test {
public:
    static QString prefix() { return QStringLiteral(PELVARO_WINE_PREFIX); }

protected:
    void SetUp() override;
    void TearDown() override;

    // The program, from `program` (the build's own by default), with `arguments`. The first
    // window of a start in a fresh acceptance home takes a while under Wine.
    QProcess& start(const testing_display::VirtualDisplay& display, QStringList arguments = {},
                    const QString& program = QStringLiteral(PELVARO_WINDOWS_PROGRAM));

    // The Windows Codex CLI as `npm install -g @openai/codex` lays it out for this prefix's user,
    // under %APPDATA%\npm, its platform package inside the package; gone again after the test.
    void installCodexWithNpm();
    QString npmFolder() const;
    // A copy of the program's folder with the Windows Codex CLI shipped beside it, and the
    // program in it.
    QString programWithBundledCodex();

    // A project folder of the prefix, C:\pelvaro-<name>-<n>, as Windows spells it.
    QString projectFolder(const QString& name);

    std::vector<qint64> codexProcesses() const;

    // A phone for the pairing code `code`, patient with a program under Wine.
    static std::unique_ptr<testing_phone::PhoneSimulator> phoneFor(const std::string& code,
                                                                   std::string clientId);
    // The answer of `type` without the request id the host adds.
    static platform::json::object request(testing_phone::PhoneSimulator& phone, std::string type,
                                          platform::json::object members = {});
    // The next event of `type` whose payload names `agentId`.
    static platform::json::object nextAgentEvent(testing_phone::PhoneSimulator& phone,
                                                 const std::string& type,
                                                 const std::string& agentId);

    // The program's tray icon (Wine's tray window in the tray's panel), and its menu while open.
    static std::optional<QRect> trayIcon(const testing_display::VirtualDisplay& display);
    static std::optional<QRect> openMenu(const testing_display::VirtualDisplay& display);
    // Opens the tray menu with the right button and clicks "退出", its last item.
    bool quitFromTheTray(const testing_display::VirtualDisplay& display);

    static bool ends(QProcess& program);
    static bool mapStateBecomes(const testing_display::VirtualDisplay& display,
                                const QString& state);
    static std::string shownCode(const testing_display::VirtualDisplay& display);
    // What the programs printed so far (Qt's log included).
    std::string output();

    static QProcessEnvironment wineEnvironment();
    // Every process of the prefix ends with its server.
    static void endPrefix();

    QTemporaryDir m_dir;
    QString m_acceptance = m_dir.filePath(QStringLiteral("acceptance"));
    testing_relay::RelayStandIn m_relay;
    testing_support::ModelServer m_models;
    std::unique_ptr<testing_support::CodexHome> m_codexHome;
    std::vector<std::unique_ptr<QProcess>> m_programs;
    std::vector<QString> m_madeInPrefix;
    QByteArray m_output;
};

} // namespace testing_wine
