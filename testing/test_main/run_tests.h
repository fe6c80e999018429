#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

#include <gtest/gtest.h>

namespace testing_support {

// Runs what a test left posted to the loop (continuations of coroutines it started, objects it
// left to `deleteLater`), so that they finish and free what they hold before the next test, as
// the program's loop would. `processEvents` alone never runs deferred deletions.
class PostedActionsDrain : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override {
        for (int round = 0; round < 64; ++round) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
};

// Runs every test from inside the live loop of the application object the main made, so
// coroutines, timers and sockets behave as they do in the program; the tests' result.
inline int runAllTestsInLoop(int& argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new PostedActionsDrain);
    int result = 0;
    QTimer::singleShot(0, QCoreApplication::instance(), [&] {
        result = RUN_ALL_TESTS();
        QCoreApplication::exit(result);
    });
    QCoreApplication::exec();
    return result;
}

} // namespace testing_support
