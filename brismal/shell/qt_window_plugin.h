#pragma once

#include "brismal/app_host.h"
#include "brismal/shell/shell_plugins.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <vector>

namespace brismal {

// The shell's window service over the host's Qt window: a close request while closing is
// prevented goes to the listeners, and so do maximise and restore.
class QtPluginWindow final : public QObject, public PluginWindow {
public:
    explicit QtPluginWindow(AppHost& host);
    ~QtPluginWindow() override;

    QCoro::Task<void> show() override;
    QCoro::Task<void> hide() override;
    QCoro::Task<void> focus() override;
    QCoro::Task<void> destroy() override;
    QCoro::Task<void> setPreventClose(bool on) override;
    void addListener(Listener listener) override;
    void removeListeners() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void tell(WindowEvent event);

    AppHost& m_host;
    QPointer<QWidget> m_window;
    bool m_preventClose = false;
    bool m_maximized = false;
    std::vector<Listener> m_listeners;
};

} // namespace brismal
