#pragma once

#include <QCoreApplication>
#include <QEvent>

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

} // namespace testing_support
