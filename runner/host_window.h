#pragma once

#include "brismal/app_host.h"

#include <QLibrary>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

namespace runner {

// What the window runs: the application library in the "data" folder beside the program, and
// the arguments its entry routine receives.
struct EngineProject {
    QString dataFolder;
    std::vector<std::string> entryArguments;

    // The "data" folder beside the running program.
    static EngineProject besideProgram(std::vector<std::string> arguments);
};

// The program's top-level window. Opening it loads the application library and starts it inside;
// the window shows itself once the application's screen is in place and drawn, unless it was
// started hidden. Destroying it ends the loop when exit-on-close is set.
class HostWindow : public QWidget, public brismal::AppHost {
public:
    explicit HostWindow(EngineProject project);

    // False when the application library or its entry routine cannot be loaded, or the routine
    // refused to start.
    bool open(const QString& title, QPoint origin, QSize size);
    void setShowOnFirstFrame(bool show);
    void setExitOnClose(bool exit) { m_exitOnClose = exit; }
    // Restores a minimised window, shows it and brings it to the front, then calls `shown`;
    // before the application's screen is in place and drawn, once it is. A destroyed window
    // comes to nothing and never calls `shown`.
    void bringToFront(std::function<void()> shown);
    // Why `open` failed.
    const QString& failure() const { return m_failure; }

    QWidget& window() override { return *this; }
    void attachContent(QWidget* content) override;
    void destroyWindow() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void showWhenReady();
    void comeForward();

    EngineProject m_project;
    QLibrary m_library;
    QString m_failure;
    bool m_showOnFirstFrame = true;
    bool m_exitOnClose = false;
    bool m_contentDrawn = false;
    bool m_destroyed = false;
    // Callers of bringToFront waiting for the screen to be drawn.
    std::vector<std::function<void()>> m_waitingToBeShown;
};

} // namespace runner
