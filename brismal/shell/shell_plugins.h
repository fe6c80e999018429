#pragma once

#include <QCoroTask>

#include <functional>
#include <string>
#include <vector>

// The three services the companion shell reaches the platform through: the main window, the tray
// icon and the launch-at-startup registration. The program's own adapters are Qt ones
// (qt_window_plugin.h, qt_tray_plugin.h) and the system's registration (startup_registration.h);
// tests drive the shell through their own.
namespace brismal {

// What the window reports to its listeners.
enum class WindowEvent {
    // The user asked to close the window while closing is prevented.
    closeRequested,
    maximized,
    unmaximized,
};

class PluginWindow {
public:
    using Listener = std::function<void(WindowEvent)>;

    virtual ~PluginWindow() = default;

    // Restores a minimised window first, then shows it active.
    virtual QCoro::Task<void> show() = 0;
    virtual QCoro::Task<void> hide() = 0;
    virtual QCoro::Task<void> focus() = 0;
    // Ends the program's window for good; the program's loop ends with it.
    virtual QCoro::Task<void> destroy() = 0;
    // While on, a close request reaches the listeners instead of closing the window.
    virtual QCoro::Task<void> setPreventClose(bool on) = 0;
    virtual void addListener(Listener listener) = 0;
    virtual void removeListeners() = 0;
};

// One entry of the tray's context menu.
struct TrayMenuItem {
    std::string key;
    std::string label;
    bool separator = false;
};

struct TrayEvent {
    enum class Kind { leftButtonDown, rightButtonDown, leftButtonUp, rightButtonUp, menuItemClick };
    Kind kind;
    // For a menu item click: the item's id, its index in the menu last set.
    int itemId = -1;
};

class PluginTray {
public:
    using Listener = std::function<void(const TrayEvent&)>;

    virtual ~PluginTray() = default;

    // Each fails when the platform has no tray to show the icon in.
    virtual QCoro::Task<void> setIcon() = 0;
    virtual QCoro::Task<void> setToolTip(std::string text) = 0;
    virtual QCoro::Task<void> setContextMenu(std::vector<TrayMenuItem> items) = 0;
    // Without bringing the program to the front.
    virtual QCoro::Task<void> popUpContextMenu() = 0;
    virtual QCoro::Task<void> destroy() = 0;
    virtual void addListener(Listener listener) = 0;
    virtual void removeListeners() = 0;
};

class PluginStartup {
public:
    virtual ~PluginStartup() = default;

    // Names the registration and what it starts: `executable` (already quoted) and `arguments`.
    virtual void setup(std::string name, std::string executable,
                       std::vector<std::string> arguments) = 0;
    // Whether the registration exists as set up and the user has not switched it off.
    virtual QCoro::Task<bool> isEnabled() = 0;
    // Each gives false, or fails, when the system refused the change.
    virtual QCoro::Task<bool> enable() = 0;
    virtual QCoro::Task<bool> disable() = 0;
};

} // namespace brismal
