// Runs every test from inside a live event loop, so coroutines, timers and sockets behave as they
// do in the program.
#include "testing/test_main/posted_actions_drain.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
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
