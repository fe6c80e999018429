// The main of suites that build widgets: as the plain test main, over a QApplication on Qt's
// offscreen platform unless QT_QPA_PLATFORM names another, so they need no display.
#include "testing/test_main/posted_actions_drain.h"

#include <QApplication>
#include <QTimer>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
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
