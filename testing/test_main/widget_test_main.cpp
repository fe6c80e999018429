// The main of suites that build widgets: a QApplication on Qt's offscreen platform unless
// QT_QPA_PLATFORM names another, so they need no display. On Windows they run on the system's
// own windows, which is what they test there (and Wine hands a program no QT_ variable).
#include "testing/test_main/run_tests.h"

#include <QApplication>

int main(int argc, char** argv) {
#ifndef Q_OS_WIN
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    QApplication app(argc, argv);
    return testing_support::runAllTestsInLoop(argc, argv);
}
