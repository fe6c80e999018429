/*
 * Passes the shell's commands to the host's window and turns that window's Qt events into the
 * shell's window events. An event filter, installed at construction, sees each event before the
 * window does and tells the listeners of a prevented close and of a change in the maximized state.
 * Once destroy has cleared the window pointer, show, hide and focus do nothing.
 */
#include "brismal/shell/qt_window_plugin.h"

#include <QCloseEvent>
#include <QEvent>

namespace brismal {

QtPluginWindow::QtPluginWindow(AppHost& host)
    : m_host(host)
    , m_window(&host.window())
    , m_maximized(host.window().isMaximized()) {
    m_window->installEventFilter(this);
}

QtPluginWindow::~QtPluginWindow() {
    if (m_window)
        m_window->removeEventFilter(this);
}

QCoro::Task<void> QtPluginWindow::show() {
    if (!m_window)
        co_return;
    // Only the minimized bit is cleared, so a window that was maximized before comes back
    // maximized.
    if (m_window->isMinimized())
        m_window->setWindowState(m_window->windowState() & ~Qt::WindowMinimized);
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

QCoro::Task<void> QtPluginWindow::hide() {
    if (m_window)
        m_window->hide();
    co_return;
}

QCoro::Task<void> QtPluginWindow::focus() {
    if (m_window) {
        m_window->activateWindow();
        m_window->setFocus(Qt::ActiveWindowFocusReason);
    }
    co_return;
}

QCoro::Task<void> QtPluginWindow::destroy() {
    if (m_window) {
        // The filter and the pointer go first, so closing events from the teardown reach no
        // listener and a second destroy does nothing.
        m_window->removeEventFilter(this);
        m_window = nullptr;
        m_host.destroyWindow();
    }
    co_return;
}

QCoro::Task<void> QtPluginWindow::setPreventClose(bool on) {
    m_preventClose = on;
    co_return;
}

void QtPluginWindow::addListener(Listener listener) {
    m_listeners.push_back(std::move(listener));
}

void QtPluginWindow::removeListeners() {
    m_listeners.clear();
}

bool QtPluginWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_window)
        return false;
    if (event->type() == QEvent::Close && m_preventClose) {
        event->ignore();
        tell(WindowEvent::closeRequested);
        // True keeps the event from the window's own close handler.
        return true;
    }
    if (event->type() == QEvent::WindowStateChange && m_window->isMaximized() != m_maximized) {
        m_maximized = m_window->isMaximized();
        tell(m_maximized ? WindowEvent::maximized : WindowEvent::unmaximized);
    }
    return false;
}

void QtPluginWindow::tell(WindowEvent event) {
    // A listener may remove every listener.
    const auto listeners = m_listeners;
    for (const auto& listener : listeners)
        listener(event);
}

} // namespace brismal
