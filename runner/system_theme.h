#pragma once

class QWidget;

namespace runner {

// Gives the window's frame the user's apps theme, dark or light, now and whenever the setting
// changes. Windows reads AppsUseLightTheme and sets the frame's dark-mode attribute; where the
// window manager draws the frames (X11, Wayland) it follows its own theme and nothing is done.
void followSystemTheme(QWidget& window);

} // namespace runner
