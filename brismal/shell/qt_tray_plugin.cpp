#include "brismal/shell/qt_tray_plugin.h"

#include "brismal/screens/app_theme.h"

#include <QCoreApplication>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace brismal {

QString defaultTrayIconPath() {
    return QCoreApplication::applicationDirPath() +
           QStringLiteral("/data/assets/tray/app_icon.ico");
}

bool defaultTrayAvailable() {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

QtPluginTray::QtPluginTray(QString iconPath, std::function<bool()> trayAvailable)
    : m_iconPath(std::move(iconPath))
    , m_trayAvailable(std::move(trayAvailable)) {}

QtPluginTray::~QtPluginTray() = default;

QSystemTrayIcon& QtPluginTray::icon() {
    if (!m_trayAvailable())
        throw TrayUnavailable("the desktop shows no tray icons");
    if (!m_icon) {
        m_icon = std::make_unique<QSystemTrayIcon>();
        connect(m_icon.get(), &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    if (reason == QSystemTrayIcon::Trigger)
                        tell({.kind = TrayEvent::Kind::leftButtonDown});
                    else if (reason == QSystemTrayIcon::Context)
                        tell({.kind = TrayEvent::Kind::rightButtonDown});
                });
    }
    return *m_icon;
}

QCoro::Task<void> QtPluginTray::setIcon() {
    const QIcon image(m_iconPath);
    if (image.availableSizes().isEmpty())
        throw TrayUnavailable("the tray icon's image cannot be read");
    QSystemTrayIcon& tray = icon();
    tray.setIcon(image);
    tray.show();
    co_return;
}

QCoro::Task<void> QtPluginTray::setToolTip(std::string text) {
    icon().setToolTip(QString::fromStdString(text));
    co_return;
}

QCoro::Task<void> QtPluginTray::setContextMenu(std::vector<TrayMenuItem> items) {
    icon();
    auto menu = std::make_unique<QMenu>();
    applyLineMenu(*menu);
    for (std::size_t index = 0; index < items.size(); ++index) {
        const TrayMenuItem& item = items[index];
        if (item.separator) {
            menu->addSeparator()->setEnabled(false);
            continue;
        }
        QAction* action = menu->addAction(QString::fromStdString(item.label));
        const int id = static_cast<int>(index);
        connect(action, &QAction::triggered, this,
                [this, id] { tell({.kind = TrayEvent::Kind::menuItemClick, .itemId = id}); });
    }
    m_menu = std::move(menu);
    co_return;
}

QCoro::Task<void> QtPluginTray::popUpContextMenu() {
    // The menu is the shell's to show; a platform that opened it already keeps it where it is.
#ifdef Q_OS_WIN
    // Opened inside the tray's own notice, the menu closes at once (so Wine does): it opens on
    // the next turn of the loop, brought forward as the tray's owner may be.
    QTimer::singleShot(0, this, [this] {
        if (!m_menu || m_menu->isVisible())
            return;
        // The tray icon's click took the focus from the program, which may not have handled that
        // yet: handled once the menu is open, it would close the menu at once (a program that
        // goes inactive closes its popups), so it is handled first.
        const QPointer<QtPluginTray> self(this);
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        if (!self || !m_menu || m_menu->isVisible())
            return;
        ::SetForegroundWindow(reinterpret_cast<HWND>(m_menu->winId()));
        m_menu->popup(QCursor::pos());
    });
#else
    if (m_menu && !m_menu->isVisible())
        m_menu->popup(QCursor::pos());
#endif
    co_return;
}

QCoro::Task<void> QtPluginTray::destroy() {
    if (m_icon) {
        m_icon->hide();
        m_icon->disconnect(this);
        m_icon.release()->deleteLater();
    }
    // The quit item's click that led here is still being handled inside the menu.
    if (m_menu) {
        m_menu->hide();
        m_menu.release()->deleteLater();
    }
    co_return;
}

void QtPluginTray::addListener(Listener listener) {
    m_listeners.push_back(std::move(listener));
}

void QtPluginTray::removeListeners() {
    m_listeners.clear();
}

void QtPluginTray::tell(const TrayEvent& event) {
    const auto listeners = m_listeners;
    for (const auto& listener : listeners)
        listener(event);
}

} // namespace brismal
