// The program's window asked to the front by a later instance: it answers once it is shown, and
// a request that comes before the application's screen is drawn waits for it.
#include "runner/host_window.h"
#include "testing/test_main/await.h"

#include <QLabel>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using testing_support::spinFor;
using testing_support::waitFor;

TEST(HostWindow, ARequestBeforeTheScreenIsDrawnIsAnsweredOnceTheWindowShowsIt) {
    runner::HostWindow window({});
    window.setShowOnFirstFrame(false);
    int answers = 0;
    bool visibleWhenAnswered = false;
    window.bringToFront([&] {
        ++answers;
        visibleWhenAnswered = window.isVisible();
    });
    spinFor(100ms);
    EXPECT_EQ(answers, 0);
    EXPECT_FALSE(window.isVisible());

    window.attachContent(new QLabel(QStringLiteral("screen")));
    ASSERT_TRUE(waitFor([&] { return answers == 1; }));
    EXPECT_TRUE(visibleWhenAnswered);

    // Drawn, the window answers at once.
    window.hide();
    window.bringToFront([&] { ++answers; });
    EXPECT_EQ(answers, 2);
    EXPECT_TRUE(window.isVisible());
}

TEST(HostWindow, ADestroyedWindowAnswersNoRequest) {
    runner::HostWindow window({});
    window.setShowOnFirstFrame(false);
    int answers = 0;
    window.bringToFront([&] { ++answers; });
    window.destroyWindow();
    window.attachContent(new QLabel(QStringLiteral("screen")));
    window.bringToFront([&] { ++answers; });
    spinFor(100ms);
    EXPECT_EQ(answers, 0);
    EXPECT_FALSE(window.isVisible());
}

} // namespace
