// The main of suites that build widgets: as the plain test main, over a QApplication (the suites
// run it on Qt's offscreen platform unless a display is named for them).
#include "testing/test_main/posted_actions_drain.h"

#include <QApplication>
#include <QTimer>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // CTest's listing of the tests runs without the suite's environment: with no display named,
    // the widgets are drawn off screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new testing_support::PostedActionsDrain);
    int result = 0;
    QTimer::singleShot(0, &app, [&] {
        result = RUN_ALL_TESTS();
        QCoreApplication::exit(result);
    });
    QCoreApplication::exec();
    return result;
}
