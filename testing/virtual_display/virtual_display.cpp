/*
 * Starts a private X server, optionally with a tray, and drives and inspects it through
 * command-line tools. The server must come up first, because its display number becomes the
 * DISPLAY value passed to the tray and the X tools. Startup problems are stored as text instead of
 * thrown, so callers check isValid() before using the object. The queries run a tool to its end
 * and parse what it printed, and the QR helpers decode screenshots taken that way.
 */
#include "testing/virtual_display/virtual_display.h"

#include "testing/test_main/await.h"

#include <QFile>
#include <QRegularExpression>

using namespace std::chrono_literals;

namespace testing_display {

namespace {

// Runs a tool to its end; its standard output. The loop runs meanwhile: the relay stand-in and
// the phones of the test's own process must go on serving the program while a screenshot is
// taken, which on a loaded machine can take seconds.
QByteArray run(const QString& program, const QStringList& arguments,
               const QProcessEnvironment& environment) {
    QProcess tool;
    tool.setProcessEnvironment(environment);
    tool.start(program, arguments);
    // A tool that can't be started also ends up as NotRunning, so a missing program ends the wait
    // and gives empty output. The exit code isn't looked at; callers judge by the output alone.
    if (!testing_support::waitFor([&] { return tool.state() == QProcess::NotRunning; })) {
        tool.kill();
        // Waits for the killed process to be gone before the QProcess is destroyed.
        tool.waitForFinished();
        return {};
    }
    return tool.readAllStandardOutput();
}

void end(QProcess& process) {
    if (process.state() == QProcess::NotRunning)
        return;
    // Asks politely first and allows five seconds, then kills. This wait blocks, unlike the one in
    // run().
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished();
    }
}

} // namespace

VirtualDisplay::VirtualDisplay(Options options) {
    if (!m_dir.isValid()) {
        m_failure = QStringLiteral("no temporary folder");
        return;
    }
    // The tray needs the display name that startServer() sets, so it is tried only after that
    // succeeded.
    if (startServer() && options.withTray)
        startTray();
}

VirtualDisplay::~VirtualDisplay() {
    // The tray is a client of the server and so ends first; the other way round it would lose its
    // display while running.
    end(m_tray);
    end(m_server);
}

bool VirtualDisplay::startServer() {
    // Xvfb picks a free display number and writes it to descriptor 3. Without -noreset it
    // resets whenever its last client leaves, as each of the test's probes does, and drops a
    // program that connects during the reset.
    const QString numberFile = m_dir.filePath(QStringLiteral("display"));
    m_server.setProgram(QStringLiteral("sh"));
    // The shell is there to open descriptor 3 on the file, whose path arrives as $0 and so needs
    // no quoting within the command. With exec, Xvfb takes over the shell's process, so
    // terminating m_server reaches Xvfb itself.
    m_server.setArguments({QStringLiteral("-c"),
                           QStringLiteral("exec Xvfb -displayfd 3 -noreset -screen 0 1024x768x24 "
                                          "-nolisten tcp 3>\"$0\""),
                           numberFile});
    m_server.start();
    const bool started = testing_support::spinUntil(
        [&] {
            QFile file(numberFile);
            if (!file.open(QIODevice::ReadOnly))
                return false;
            const QByteArray number = file.readAll().trimmed();
            // The shell creates the file before Xvfb has written to it, so an empty one means "not
            // yet". Content of "99" and a newline gives the name ":99".
            if (number.isEmpty() || !file.atEnd())
                return false;
            m_name = u':' + QString::fromLatin1(number);
            return true;
        },
        20s);
    if (!started)
        m_failure = QStringLiteral("Xvfb did not start: ") +
                    QString::fromLocal8Bit(m_server.readAllStandardError());
    return started;
}

bool VirtualDisplay::startTray() {
    m_tray.setProcessEnvironment(environment());
    const auto start = [this] {
        m_tray.start(QStringLiteral("trayer"),
                     {QStringLiteral("--edge"), QStringLiteral("bottom"), QStringLiteral("--align"),
                      QStringLiteral("right"), QStringLiteral("--widthtype"),
                      QStringLiteral("pixel"), QStringLiteral("--width"), QStringLiteral("120")});
    };
    start();
    // The tray is there once it owns the system-tray selection of screen 0. A tray that could
    // not reach the display on a loaded machine is started again, a few times: one that never
    // runs (none installed) ends the wait.
    int starts = 1;
    bool up = false;
    testing_support::waitFor([&] {
        if (m_tray.state() == QProcess::NotRunning) {
            // True here only ends the wait; up is still false, and that is what reports the
            // failure. The first start counts, so trayer is launched at most five times.
            if (starts == 5)
                return true;
            ++starts;
            start();
        }
        // The process state is tested first, so no probe runs for a tray that is still starting.
        // The sign of success is the text "panel" in the listing of the root window's tree.
        up = m_tray.state() == QProcess::Running &&
             run(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")},
                 environment())
                 .contains("panel");
        return up;
    });
    if (!up)
        m_failure = QStringLiteral("trayer did not start: ") +
                    QString::fromLocal8Bit(m_tray.readAllStandardError());
    return up;
}

QProcessEnvironment VirtualDisplay::environment() const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Replaces a DISPLAY inherited from the system, so the tools act on this display and not on
    // the developer's desktop.
    environment.insert(QStringLiteral("DISPLAY"), m_name);
    return environment;
}

// The image travels over standard output, without a file; if the tool fails, the result is a null
// QImage.
QImage VirtualDisplay::screenshot() const {
    return QImage::fromData(
        run(QStringLiteral("import"),
            {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("png:-")},
            environment()),
        "PNG");
}

std::optional<QString> VirtualDisplay::mapState(const QString& title) const {
    const QString info = QString::fromUtf8(
        run(QStringLiteral("xwininfo"), {QStringLiteral("-name"), title}, environment()));
    const QRegularExpressionMatch state =
        QRegularExpression(QStringLiteral("Map State: (\\w+)")).match(info);
    // No match covers both a missing window and a tool that failed or was killed.
    if (!state.hasMatch())
        return std::nullopt;
    return state.captured(1);
}

std::vector<VirtualDisplay::ShownWindow>
VirtualDisplay::viewableWindows(const QString& windowClass) const {
    // xdotool treats the class as a regular expression. The anchors and the escaping make it a
    // whole, literal match, so "app" doesn't also find "app-helper".
    const QString ids = QString::fromUtf8(
        run(QStringLiteral("xdotool"),
            {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--class"),
             u'^' + QRegularExpression::escape(windowClass) + u'$'},
            environment()));
    std::vector<ShownWindow> windows;
    for (const QString& id : ids.split(u'\n', Qt::SkipEmptyParts)) {
        const QString shell = QString::fromUtf8(
            run(QStringLiteral("xdotool"),
                {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), id.trimmed()},
                environment()));
        // Picks one KEY=number line from the tool's output; multiline mode lets the anchors match
        // at each line. "WIDTH=800" gives 800, and a key that isn't there gives -1.
        auto value = [&](const QString& key) {
            const QRegularExpressionMatch match =
                QRegularExpression(u'^' + key + QStringLiteral("=(-?\\d+)$"),
                                   QRegularExpression::MultilineOption)
                    .match(shell);
            return match.hasMatch() ? match.captured(1).toInt() : -1;
        };
        const QRect geometry(value(QStringLiteral("X")), value(QStringLiteral("Y")),
                             value(QStringLiteral("WIDTH")), value(QStringLiteral("HEIGHT")));
        const QString title =
            QString::fromUtf8(run(QStringLiteral("xdotool"),
                                  {QStringLiteral("getwindowname"), id.trimmed()}, environment()))
                .trimmed();
        // A window closed since the search has no geometry and arrives with -1 sizes, so it is
        // dropped. The position isn't tested, as a window may really lie at negative coordinates.
        if (geometry.width() > 0 && geometry.height() > 0)
            windows.push_back({.title = title, .geometry = geometry});
    }
    return windows;
}

void VirtualDisplay::click(QPoint at, int button) const {
    // Both steps go into one xdotool call, which carries them out in order, so the pointer is in
    // place before the click. A failure isn't reported.
    run(QStringLiteral("xdotool"),
        {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
         QStringLiteral("click"), QString::number(button)},
        environment());
}

void VirtualDisplay::drag(QPoint from, QPoint to) const {
    // Press, move and release share one call, so no other tool run can come between them.
    run(QStringLiteral("xdotool"),
        {QStringLiteral("mousemove"), QString::number(from.x()), QString::number(from.y()),
         QStringLiteral("mousedown"), QStringLiteral("1"), QStringLiteral("mousemove"),
         QString::number(to.x()), QString::number(to.y()), QStringLiteral("mouseup"),
         QStringLiteral("1")},
        environment());
}

QString decodeQr(const QImage& image) {
    // The folder and the picture vanish on return, by which time run() has waited for zbarimg to
    // finish.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("qr.png"));
    if (!image.save(path))
        return {};
    // No display is needed to read a file, so the plain system environment will do. Raw output
    // leaves out the symbol type, and trimming removes the final newline, along with any white
    // space at the payload's own ends.
    return QString::fromUtf8(run(QStringLiteral("zbarimg"),
                                 {QStringLiteral("--raw"), QStringLiteral("-q"), path},
                                 QProcessEnvironment::systemEnvironment()))
        .trimmed();
}

QString shownQrCode(const VirtualDisplay& display, std::chrono::milliseconds timeout) {
    QString code;
    // Takes a fresh screenshot each round, so a code that appears late is still found. On a
    // timeout the last round's empty result is returned.
    testing_support::spinUntil(
        [&] {
            const QImage screen = display.screenshot();
            code = decodeQr(screen);
            // Saves the very image that was decoded, and only then; a second screenshot could
            // already show something else.
            if (const QString keep = qEnvironmentVariable("PELVARO_KEEP_SCREENSHOT");
                !code.isEmpty() && !keep.isEmpty())
                screen.save(keep);
            return !code.isEmpty();
        },
        timeout);
    return code;
}

} // namespace testing_display
