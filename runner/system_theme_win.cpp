#include "runner/system_theme.h"

#include "platform/win32/top_level_window.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QWidget>

namespace runner {

namespace {

void applyTheme(HWND window) {
    if (const auto dark = platform::win32::appsUseDarkTheme())
        platform::win32::setDarkFrame(window, *dark);
}

// Applies the theme again when the user changes it; a child of the window, so it stops (and
// leaves the application's filters) with it.
class ThemeFollower final : public QObject, public QAbstractNativeEventFilter {
public:
    explicit ThemeFollower(QWidget& window)
        : QObject(&window)
        , m_window(window) {}

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "windows_generic_MSG")
            return false;
        const auto* msg = static_cast<const MSG*>(message);
        if (msg->message == WM_SETTINGCHANGE || msg->message == WM_DWMCOLORIZATIONCOLORCHANGED) {
            const auto window = reinterpret_cast<HWND>(m_window.winId());
            if (msg->hwnd == window)
                applyTheme(window);
        }
        return false;
    }

private:
    QWidget& m_window;
};

} // namespace

void followSystemTheme(QWidget& window) {
    applyTheme(reinterpret_cast<HWND>(window.winId()));
    QCoreApplication::instance()->installNativeEventFilter(new ThemeFollower(window));
}

} // namespace runner
