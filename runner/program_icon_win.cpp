/*
 * Passes the window's native handle to the Win32 helper; a failure is logged, not returned.
 */
#include "runner/program_icon.h"

#include "platform/win32/top_level_window.h"

#include <QLoggingCategory>
#include <QWidget>

namespace runner {

namespace {
Q_LOGGING_CATEGORY(iconLog, "pelvaro.runner.program_icon")

// The icon group of the program's resources.
constexpr int programIcon = 101;
} // namespace

void useProgramIcon(QWidget& window) {
    // winId() creates the native window if the widget has none yet.
    if (!platform::win32::useProgramIconForClass(reinterpret_cast<HWND>(window.winId()),
                                                 programIcon))
        qCWarning(iconLog) << "the program has no icon" << programIcon;
}

} // namespace runner
