// brismal: the desktop program. One instance per user; a later start brings the running
// instance's window to the front and ends with 0, saying on its standard error when it could not.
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

    // Later starts' requests wait in the claim until the window is there to serve them.
    auto instance = runner::SingleInstance::claim({});
    if (!instance) {
        runner::SingleInstance::requestActivation({}, [](runner::ActivationOutcome outcome) {
            if (outcome != runner::ActivationOutcome::shown)
                std::fprintf(stderr, "brismal: %s\n",
                             qPrintable(runner::activationFailure(outcome)));
            QCoreApplication::exit(0);
        });
        return QApplication::exec();
    }

    const std::vector<std::string> arguments = runner::programArguments(argc, argv);
    const bool hidden = runner::startedHidden(arguments);
    runner::HostWindow window(runner::EngineProject::besideProgram(arguments));
    if (!window.open(QStringLiteral("Pelvaro"), {10, 10}, {440, 480})) {
        std::fprintf(stderr, "brismal: %s\n", qPrintable(window.failure()));
        return 1;
    }
    window.setShowOnFirstFrame(!hidden);
    window.setExitOnClose(true);
    instance->serve([&window](std::function<void()> shown) { window.bringToFront(shown); });
    const int code = QApplication::exec();
    // The window goes before the claim: a request that comes meanwhile is no longer served.
    instance->serve([](std::function<void()>) {});
    // The loop stops inside the quit routine, whose callers resume through the loop: what was
    // queued by then runs, so that no routine is left suspended when the program ends.
    QCoreApplication::sendPostedEvents();
    return code;
}
