// brismal: the desktop program. One instance per user; a later start brings the running
// instance's window to the front and ends with 0.
#include "runner/command_line.h"
#include "runner/host_window.h"
#include "runner/native_process.h"
#include "runner/single_instance.h"
#include "runner/standard_error_log.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char** argv) {
    const runner::NativeProcess process;
    runner::logToStandardError();
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    runner::HostWindow* shown = nullptr;
    auto instance = runner::SingleInstance::claim({}, [&shown] {
        if (shown)
            shown->bringToFront();
    });
    if (!instance) {
        runner::SingleInstance::requestActivation({}, [](bool) { QCoreApplication::exit(0); });
        return QApplication::exec();
    }

    const std::vector<std::string> arguments = runner::programArguments(argc, argv);
    const bool hidden = runner::startedHidden(arguments);
    runner::HostWindow window(runner::EngineProject::besideProgram(arguments));
    if (!window.open(QStringLiteral("Pelvaro"), {10, 10}, {440, 480})) {
        std::fprintf(stderr, "brismal: %s\n", qPrintable(window.failure()));
        return 1;
    }
    shown = &window;
    window.setShowOnFirstFrame(!hidden);
    window.setExitOnClose(true);
    const int code = QApplication::exec();
    shown = nullptr;
    // The loop stops inside the quit routine, whose callers resume through the loop: what was
    // queued by then runs, so that no routine is left suspended when the program ends.
    QCoreApplication::sendPostedEvents();
    return code;
}
