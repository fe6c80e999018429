#pragma once

class QWidget;

namespace brismal {

// What the application needs of the program that hosts it: the main window that program made,
// and the end of its loop. The host owns the window for the life of the process.
class AppHost {
public:
    virtual ~AppHost() = default;

    // The top-level window, made hidden by the host.
    virtual QWidget& window() = 0;
    // Fills the window with the application's screen. The host shows the window once that screen
    // has been laid out and drawn, unless the program was started hidden.
    virtual void attachContent(QWidget* content) = 0;
    // Destroys the window; the host's loop ends with it.
    virtual void destroyWindow() = 0;
};

// The application library's entry routine, found by this name: it receives the host and the
// command-line arguments after the program's name, in UTF-8, and gives 0 once it has started.
using AppEntry = int (*)(AppHost* host, int argc, const char* const* argv);
inline constexpr const char* appEntrySymbol = "pelvaro_app_main";

} // namespace brismal
