// The main of suites that build widgets: a QApplication on Qt's offscreen platform unless
// QT_QPA_PLATFORM names another, so they need no display.
#include "testing/test_main/run_tests.h"

#include <QApplication>

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return testing_support::runAllTestsInLoop(argc, argv);
}
