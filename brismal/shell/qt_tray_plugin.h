#pragma once

#include "brismal/shell/shell_plugins.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

class QMenu;
class QSystemTrayIcon;

namespace brismal {

// The platform shows no tray icon here (no status area, a virtual display), or the icon's image
// could not be read.
class TrayUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The tray's icon file: assets/tray/app_icon.ico in the "data" folder beside the program.
QString defaultTrayIconPath();
// Whether the desktop shows tray icons.
bool defaultTrayAvailable();

// The shell's tray service over QSystemTrayIcon. Each set-up step fails with TrayUnavailable
// where the platform has no tray (`trayAvailable` says; by default the platform itself). The
// icon and the menu are deleted from the loop, as a menu item's own click may be what removes
// them.
class QtPluginTray final : public QObject, public PluginTray {
public:
    explicit QtPluginTray(QString iconPath = defaultTrayIconPath(),
                          std::function<bool()> trayAvailable = defaultTrayAvailable);
    ~QtPluginTray() override;

    QCoro::Task<void> setIcon() override;
    QCoro::Task<void> setToolTip(std::string text) override;
    QCoro::Task<void> setContextMenu(std::vector<TrayMenuItem> items) override;
    QCoro::Task<void> popUpContextMenu() override;
    QCoro::Task<void> destroy() override;
    void addListener(Listener listener) override;
    void removeListeners() override;

private:
    QSystemTrayIcon& icon();
    void tell(const TrayEvent& event);

    QString m_iconPath;
    std::function<bool()> m_trayAvailable;
    std::unique_ptr<QSystemTrayIcon> m_icon;
    std::unique_ptr<QMenu> m_menu;
    std::vector<Listener> m_listeners;
};

} // namespace brismal
