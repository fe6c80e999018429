/*
 * Drives a real top-level window through the window plugin and the title bar, and checks what each
 * makes of its changes of state. Both tests share one host, which owns the window and only notes a
 * request to destroy it. The plugin test gathers its events in one growing list, so each
 * expectation covers everything heard since the listener was added. Neither test waits between
 * maximising or restoring the window and checking the outcome, so the change has to arrive within
 * the call.
 */
#include "brismal/screens/title_bar.h"
#include "brismal/shell/qt_window_plugin.h"
#include "testing/test_main/await.h"

#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

using brismal::WindowEvent;
using testing_support::await;
using testing_support::spinUntil;

// The runner's side: a plain top-level window.
class TestHost : public brismal::AppHost {
public:
    QWidget& window() override { return m_window; }
    void attachContent(QWidget* content) override {
        // Giving the window to the layout's constructor installs the layout, and adding the
        // content makes it the window's child. The window then deletes it, which is why the title
        // bar test never does.
        auto* layout = new QVBoxLayout(&m_window);
        layout->addWidget(content);
    }
    // Only the request is noted; the window itself lives until the host goes.
    void destroyWindow() override { destroyed = true; }

    bool destroyed = false;

private:
    QWidget m_window;
};

TEST(QtPluginWindow, ACloseRequestWhileClosingIsPreventedReachesTheListenersInstead) {
    TestHost host;
    // Declared after the host, so it goes first, while the host's window still exists.
    brismal::QtPluginWindow plugin(host);
    std::vector<WindowEvent> events;
    plugin.addListener([&](WindowEvent event) { events.push_back(event); });
    await(plugin.show());
    ASSERT_TRUE(host.window().isVisible());

    await(plugin.setPreventClose(true));
    EXPECT_FALSE(host.window().close());
    EXPECT_TRUE(host.window().isVisible());
    EXPECT_EQ(events, std::vector<WindowEvent>{WindowEvent::closeRequested});

    host.window().showMaximized();
    host.window().showNormal();
    EXPECT_EQ(events, (std::vector<WindowEvent>{WindowEvent::closeRequested, WindowEvent::maximized,
                                                WindowEvent::unmaximized}));

    // A minimised window is restored before it is shown again.
    host.window().showMinimized();
    await(plugin.show());
    EXPECT_FALSE(host.window().isMinimized());

    await(plugin.setPreventClose(false));
    EXPECT_TRUE(host.window().close());
    // Still the three events from above: neither the minimising, the restoring nor the close that
    // was let through added one.
    EXPECT_EQ(events.size(), 3u);
    await(plugin.destroy());
    EXPECT_TRUE(host.destroyed);
}

TEST(AppTitleBar, TheMiddleCaptionButtonRestoresWhileTheWindowIsMaximised) {
    TestHost host;
    auto* bar = new brismal::AppTitleBar(QStringLiteral("Pelvaro"), nullptr, nullptr);
    host.attachContent(bar);
    host.window().show();
    // The button's object name tells its state, so it is looked up afresh each time. With neither
    // name present the result is a null string, which fails every comparison below.
    auto middle = [&] {
        return bar->findChild<QToolButton*>(QStringLiteral("restore")) ? QStringLiteral("restore")
               : bar->findChild<QToolButton*>(QStringLiteral("maximize"))
                   ? QStringLiteral("maximize")
                   : QString();
    };
    EXPECT_EQ(middle(), QStringLiteral("maximize"));
    // Maximised by other means than the button, then through the button.
    host.window().showMaximized();
    EXPECT_TRUE(bar->windowMaximized());
    EXPECT_EQ(middle(), QStringLiteral("restore"));
    bar->findChild<QToolButton*>(QStringLiteral("restore"))->click();
    EXPECT_FALSE(host.window().isMaximized());
    EXPECT_EQ(middle(), QStringLiteral("maximize"));
    bar->findChild<QToolButton*>(QStringLiteral("maximize"))->click();
    EXPECT_TRUE(host.window().isMaximized());
    EXPECT_EQ(middle(), QStringLiteral("restore"));
}

} // namespace
