// Runs every test from inside a live event loop, so coroutines, timers and sockets behave as they
// do in the program.
#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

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

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new PostedActionsDrain);
    int result = 0;
    QTimer::singleShot(0, &app, [&] {
        result = RUN_ALL_TESTS();
        QCoreApplication::exit(result);
    });
    QCoreApplication::exec();
    return result;
}
