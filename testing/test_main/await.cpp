/*
 * Lets a test wait while the Qt event loop keeps running, by handling events between checks of a
 * condition.
 */
#include "testing/test_main/await.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

namespace testing_support {

namespace {

// Processes events until `stop` holds; a short ticking timer bounds each blocking wait.
bool spin(const std::function<bool()>& stop, QDeadlineTimer deadline) {
    QTimer tick;
    // Without the tick, a wait with no events would block past the deadline and miss conditions
    // that change outside the loop.
    tick.start(5);
    while (!stop()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

} // namespace

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    return spin(done, QDeadlineTimer(deadline));
}

void spinFor(std::chrono::milliseconds duration) {
    QDeadlineTimer deadline(duration);
    // A duration of 0 handles no events.
    spin([&] { return deadline.hasExpired(); }, deadline);
}

} // namespace testing_support
