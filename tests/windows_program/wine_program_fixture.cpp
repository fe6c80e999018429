#include "tests/windows_program/wine_program_fixture.h"

#include <QCoreApplication>

#include <iostream>

#include <pwd.h>
#include <unistd.h>

namespace testing_wine {

namespace json = platform::json;
using testing_support::await;
using testing_support::spinUntil;

namespace {

// Names the folder below resources/codex that holds the bundled CLI; the bundled test looks for
// this same path in the running command line.
constexpr auto codexTarget = "x86_64-pc-windows-msvc";

// The profile folder Wine gives this machine's user inside the prefix.
QString userProfile() {
    // The account entry of the real user id comes first; USER serves only when that id has no
    // entry.
    const passwd* user = ::getpwuid(::getuid());
    const QString name =
        user ? QString::fromLocal8Bit(user->pw_name) : qEnvironmentVariable("USER");
    return WineProgramTest::prefix() + QStringLiteral("/drive_c/users/") + name;
}

// Once per test program: the tests of one program share the prefix made ready the first time.
bool preparedPrefix(QString& failure) {
    // Unset means not tried yet. Afterwards it holds an empty string for success or the text
    // preparePrefix printed, so a failed setup is reported to later tests without being run again.
    static std::optional<QString> outcome;
    if (!outcome) {
        QString printed;
        outcome = preparePrefix(WineProgramTest::prefix(), printed) ? QString() : printed;
    }
    failure = *outcome;
    return outcome->isEmpty();
}

// A process may end between the listing of /proc and this read, or keep its environment from us.
// Both give an empty array, which callers treat as no match.
QByteArray readProcFile(qint64 pid, const char* name) {
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QString::fromLatin1(name)));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace

std::vector<qint64> prefixProcesses(const QString& prefix, const QString& program) {
    // Entries of environ are separated by NUL and compared whole, so a prefix /tmp/wine does not
    // match a process of /tmp/wine2.
    const QByteArray wanted = "WINEPREFIX=" + QFile::encodeName(prefix);
    std::vector<qint64> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        // The name is sought anywhere in the command line, arguments included and case ignored,
        // since under Wine the program may stand there as a Windows path. The environment is read
        // only for processes that pass this test.
        const QByteArray commandLine = readProcFile(pid, "cmdline");
        if (!QString::fromLocal8Bit(commandLine).contains(program, Qt::CaseInsensitive))
            continue;
        if (readProcFile(pid, "environ").split('\0').contains(wanted))
            found.push_back(pid);
    }
    return found;
}

bool linkTree(const QString& from, const QString& to) {
    QProcess copy;
    // Hard links save copying large trees, but need both paths on one file system, and writing
    // into a linked file in place would change the source too. `to` must not exist yet: cp would
    // put the tree inside an existing folder instead.
    copy.start(QStringLiteral("cp"), {QStringLiteral("-al"), from, to});
    return copy.waitForFinished(120000) && copy.exitStatus() == QProcess::NormalExit &&
           copy.exitCode() == 0;
}

void WineProgramTest::SetUp() {
    ASSERT_TRUE(m_dir.isValid());
    QString failure;
    ASSERT_TRUE(preparedPrefix(failure)) << failure.toStdString();
    // Processes left in the shared prefix would be counted by prefixProcesses and could hold files
    // open, so they end before the folders are cleared.
    endPrefix();
    // An earlier run that was killed may have left its copy of Codex in the user's profile.
    QDir(npmFolder()).removeRecursively();
    m_relay.listen();
    m_models.listen();
    m_codexHome = std::make_unique<testing_support::CodexHome>(QStringLiteral(PELVARO_TEST_HOMES),
                                                               m_models.baseUrl());
    ASSERT_TRUE(m_codexHome->isValid());
    ASSERT_TRUE(prepareWindowsCodexHome(*m_codexHome));
}

void WineProgramTest::TearDown() {
    m_models.finishSlow();
    for (auto& program : m_programs) {
        if (program->state() != QProcess::NotRunning) {
            // This reaches only the process QProcess started; whatever else lives in the prefix is
            // left to endPrefix, which therefore runs before the folders are removed.
            program->kill();
            program->waitForFinished(10000);
        }
    }
    endPrefix();
    QDir(npmFolder()).removeRecursively();
    for (const QString& folder : m_madeInPrefix)
        QDir(folder).removeRecursively();
}

QProcessEnvironment WineProgramTest::wineEnvironment() {
    return testing_wine::wineEnvironment(prefix());
}

void WineProgramTest::endPrefix() {
    // The first call kills the prefix's server and its processes, the second waits until that
    // server is gone. Exit codes are ignored, as having no server to kill is an ordinary case.
    for (const char* step : {"-k", "-w"}) {
        QProcess server;
        server.setProcessEnvironment(wineEnvironment());
        server.start(QStringLiteral("wineserver"), {QString::fromLatin1(step)});
        server.waitForFinished(30000);
    }
}

QProcess& WineProgramTest::start(const testing_display::VirtualDisplay& display,
                                 QStringList arguments, const QString& program) {
    QProcessEnvironment environment = m_codexHome->environment();
    const QProcessEnvironment wine = wineEnvironment();
    // Wine's values replace those of the Codex home where both set a name, and the insertions
    // below replace either.
    for (const QString& name : wine.keys())
        environment.insert(name, wine.value(name));
    environment.insert(QStringLiteral("DISPLAY"), display.name());
    // The program reads these paths as a Windows process, so they are given in Windows form.
    environment.insert(QStringLiteral("CODEX_HOME"), windowsPath(m_codexHome->path()));
    environment.insert(QStringLiteral("PELVARO_ACCEPTANCE_HOME"), windowsPath(m_acceptance));
    environment.insert(QStringLiteral("PELVARO_ACCEPTANCE_RELAY_PORT"),
                       QString::number(m_relay.port()));
    // Wait for Codex rather than race it: under Wine on a busy machine its start and first
    // answer take many times what they take on Windows.
    environment.insert(QStringLiteral("PELVARO_ACCEPTANCE_CODEX_START_MS"),
                       QStringLiteral("180000"));
    // The program's log on its standard error, where the test reads it.
    environment.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
    // Discovery finds what the prefix holds, nothing named for it.
    environment.remove(QStringLiteral("PELVARO_CODEX_EXECUTABLE"));
    // Inherited, these two could take the window away from the X display on which the tests look
    // for it.
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    auto started = std::make_unique<QProcess>();
    started->setProcessEnvironment(environment);
    started->setProcessChannelMode(QProcess::MergedChannels);
    started->start(QStringLiteral("wine"), QStringList{program} + arguments);
    // The list holds pointers, so the returned reference stays valid when a later start makes the
    // list grow. TearDown ends the process.
    m_programs.push_back(std::move(started));
    return *m_programs.back();
}

QString WineProgramTest::npmFolder() const {
    return userProfile() + QStringLiteral("/AppData/Roaming/npm");
}

void WineProgramTest::installCodexWithNpm() {
    const QString from = QStringLiteral(PELVARO_WINDOWS_CODEX_DIR "/node_modules/@openai");
    ASSERT_TRUE(QFile::exists(codexTargetFolder(from + QStringLiteral("/.."))))
        << "scripts/setup installs the Windows Codex CLI into " PELVARO_WINDOWS_CODEX_DIR;
    // A global install nests the platform package inside the package that pulls it in.
    const QString package = npmFolder() + QStringLiteral("/node_modules/@openai/codex");
    const QString nested = package + QStringLiteral("/node_modules/@openai");
    // Only the parent is made, because linkTree has to create the codex folder itself.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(package).path()));
    ASSERT_TRUE(linkTree(from + QStringLiteral("/codex"), package));
    // Folders are made anew by cp rather than linked, so nesting a package here leaves the source
    // tree as it was.
    ASSERT_TRUE(QDir().mkpath(nested));
    ASSERT_TRUE(linkTree(from + QStringLiteral("/codex-win32-x64"),
                         nested + QStringLiteral("/codex-win32-x64")));
    // npm's launcher beside the packages, a script that is never run.
    QFile launcher(npmFolder() + QStringLiteral("/codex.cmd"));
    ASSERT_TRUE(launcher.open(QIODevice::WriteOnly));
    launcher.write(
        "@ECHO off\r\nnode \"%~dp0\\node_modules\\@openai\\codex\\bin\\codex.js\" %*\r\n");
}

QString WineProgramTest::programWithBundledCodex() {
    const QFileInfo built(QStringLiteral(PELVARO_WINDOWS_PROGRAM));
    const QString folder = m_dir.filePath(QStringLiteral("installed"));
    // The whole folder is linked, so that what was built beside the program stays beside it. A
    // failure here does not stop the function, as gtest's ASSERT macros need a void return; the
    // caller checks HasFailure().
    EXPECT_TRUE(linkTree(built.path(), folder));
    const QString codex = folder + QStringLiteral("/resources/codex");
    EXPECT_TRUE(QDir().mkpath(codex));
    EXPECT_TRUE(
        linkTree(codexTargetFolder(QStringLiteral(PELVARO_WINDOWS_CODEX_DIR "/node_modules")),
                 codex + u'/' + QString::fromLatin1(codexTarget)));
    return QDir(folder).filePath(built.fileName());
}

QString WineProgramTest::projectFolder(const QString& name) {
    static int made = 0;
    // The process id keeps test programs sharing the prefix apart, the counter the calls within
    // one. A first call with "agents" in process 4321 makes drive_c/pelvaro-agents-4321-1 and
    // returns C:\pelvaro-agents-4321-1.
    const QString leaf = QStringLiteral("pelvaro-%1-%2-%3")
                             .arg(name)
                             .arg(QCoreApplication::applicationPid())
                             .arg(++made);
    const QString path = prefix() + QStringLiteral("/drive_c/") + leaf;
    EXPECT_TRUE(QDir().mkpath(path));
    m_madeInPrefix.push_back(path);
    return QStringLiteral("C:\\") + leaf;
}

std::vector<qint64> WineProgramTest::codexProcesses() const {
    // Counts every process of the prefix with "codex" in its command line, so a test should keep
    // that word out of other programs' arguments.
    return prefixProcesses(prefix(), QStringLiteral("codex"));
}

std::unique_ptr<testing_phone::PhoneSimulator> WineProgramTest::phoneFor(const std::string& code,
                                                                         std::string clientId) {
    testing_phone::PhoneOptions options;
    options.clientId = std::move(clientId);
    options.timeout = 60s;
    return std::make_unique<testing_phone::PhoneSimulator>(testing_phone::decodeOffer(code),
                                                           options);
}

json::object WineProgramTest::request(testing_phone::PhoneSimulator& phone, std::string type,
                                      json::object members) {
    json::object answer = await(phone.request(std::move(type), std::move(members)), 300s);
    answer.erase("requestId");
    return answer;
}

json::object WineProgramTest::nextAgentEvent(testing_phone::PhoneSimulator& phone,
                                             const std::string& type, const std::string& agentId) {
    // Events of this type for other agents are taken and dropped, so a later call won't see them.
    // Each round has a fresh 300 seconds.
    for (;;) {
        json::object event = await(phone.nextEvent(type), 300s);
        const auto* payload = platform::jsonObject(event, "payload");
        if (payload && payload->if_contains("agentId") &&
            payload->at("agentId") == json::value(agentId))
            return event;
    }
}

namespace {

// Wine names a program's X windows by its executable; the tray icons are the windows of Wine's
// desktop process, explorer.exe.
const QString programClass = QStringLiteral("brismal.exe");
const QString trayClass = QStringLiteral("explorer.exe");

std::optional<QRect> trayPanel(const testing_display::VirtualDisplay& display) {
    for (const auto& window : display.viewableWindows(QStringLiteral("trayer"))) {
        if (window.title == QStringLiteral("panel"))
            return window.geometry;
    }
    return std::nullopt;
}

} // namespace

std::optional<QRect> WineProgramTest::trayIcon(const testing_display::VirtualDisplay& display) {
    const std::optional<QRect> panel = trayPanel(display);
    if (!panel)
        return std::nullopt;
    // The icon's window may belong to either class, so its place decides: it must lie wholly
    // within the panel.
    for (const QString& windowClass : {trayClass, programClass}) {
        for (const auto& window : display.viewableWindows(windowClass)) {
            if (panel->contains(window.geometry))
                return window.geometry;
        }
    }
    return std::nullopt;
}

std::optional<QRect> WineProgramTest::openMenu(const testing_display::VirtualDisplay& display) {
    const std::optional<QRect> panel = trayPanel(display);
    for (const auto& window : display.viewableWindows(programClass)) {
        const bool inPanel = panel && panel->contains(window.geometry);
        // The menu is found by elimination: outside the panel, not the main window, and larger
        // than 20 pixels both ways, which passes over tiny helper windows.
        if (!inPanel && window.title != QStringLiteral("Pelvaro") && window.geometry.width() > 20 &&
            window.geometry.height() > 20)
            return window.geometry;
    }
    return std::nullopt;
}

bool WineProgramTest::quitFromTheTray(const testing_display::VirtualDisplay& display) {
    // Under load the focus that Wine's tray icon takes at the click may reach the program only
    // after its menu opened, which then closes as the program seems to lose the focus; that
    // menu is opened again. The program has taken the choice once its host has closed.
    constexpr int attempts = 5;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        std::optional<QRect> icon;
        // The icon is located anew for each attempt, as it may have moved. Without one there is
        // nothing to click, so this gives up at once.
        if (!spinUntil([&] { return (icon = trayIcon(display)).has_value(); }, 120s))
            return false;
        const QPoint pointer = icon->center();
        display.click(pointer, 3);
        // The menu opens at the pointer; a window seen before Qt has placed it there would take
        // the click somewhere else.
        std::optional<QRect> menu;
        // The margin allows for a menu beside the pointer: one spanning x 100 to 199 accepts a
        // pointer from 96 to 203.
        const auto placed = [&] {
            menu = openMenu(display);
            return menu && menu->adjusted(-4, -4, 4, 4).contains(pointer);
        };
        if (!spinUntil(placed, 60s))
            continue;
        // Quit is the last item.
        display.click({menu->center().x(), menu->bottom() - 10}, 1);
        // The log is searched from the test's start, so a "host closed" from an earlier program of
        // the same test would count as well.
        if (spinUntil([&] { return output().find("host closed") != std::string::npos; }, 60s))
            return true;
        std::cerr << "the tray menu's quit was not taken at attempt " << attempt << "\n";
    }
    return false;
}

bool WineProgramTest::ends(QProcess& program) {
    // Only waits, and gives false after three minutes; a program still running then is left for
    // TearDown.
    return spinUntil([&] { return program.state() == QProcess::NotRunning; }, 180s);
}

bool WineProgramTest::mapStateBecomes(const testing_display::VirtualDisplay& display,
                                      const QString& state) {
    return spinUntil([&] { return display.mapState(QStringLiteral("Pelvaro")) == state; }, 300s);
}

std::string WineProgramTest::shownCode(const testing_display::VirtualDisplay& display) {
    return testing_display::shownQrCode(display, 300s).toStdString();
}

std::string WineProgramTest::output() {
    // Reading drains a process, so the text is gathered in m_output. That only grows, which keeps
    // offsets into it valid, and a test that reads a process directly must append what it took.
    for (auto& program : m_programs)
        m_output += program->readAll();
    return m_output.toStdString();
}

} // namespace testing_wine
