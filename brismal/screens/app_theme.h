#pragma once

#include <QColor>
#include <QString>

#include <chrono>

class QApplication;
class QFont;
class QMenu;

namespace brismal {

// The light, monochrome colours of the program.
struct LineScheme {
    QColor primary{0x00, 0x00, 0x00};
    QColor onPrimary{0xFF, 0xFF, 0xFF};
    QColor surface{0xFF, 0xFF, 0xFF};
    QColor muted{0x6D, 0x6D, 0x6D};
    QColor outlineStrong{0x3A, 0x3A, 0x3A};
    QColor outlineLight{0xE3, 0xE3, 0xE3};
    QColor container{0xF4, 0xF4, 0xF4};
    QColor error{0xB3, 0x26, 0x1E};
    // A switch that is on.
    QColor switchOn{0x00, 0x66, 0x53};
    QColor titleBar{0x20, 0x20, 0x20};
    QColor titleText{0xE8, 0xE8, 0xE8};
};

// Sizes in logical pixels.
struct LineTextTheme {
    int small = 12;
    int body = 14;
    int title = 16;
    int headline = 22;
    int display = 57;
};

struct LineShape {
    int buttonRadius = 8;
    int panelRadius = 10;
    int dialogRadius = 12;
    int filledButtonHeight = 48;
    int compactButtonHeight = 40;
};

LineScheme lineScheme();
LineTextTheme lineTextTheme();
LineShape lineShape();

// The program's style sheet: every widget the screens and dialogs build takes its look from it
// through its object name or its "role" property.
QString lineTheme();
// The panel decoration: surface colour, light outline, corner radius 10.
QString linePanel();

// The buttons by their "role": "filled" at least 48 pixels high, "text" and "icon" 40, corner
// radius 8. Dialogs whose own style sheet sets their colours add it to keep these sizes.
QString lineButtons();
// Menus: surface colour, light outline, corner radius 8.
QString lineMenu();
// Gives a menu the theme's look with its rounded corners drawn over what lies behind it, which
// a menu made outside the window (the tray's) needs as much as the window's own.
void applyLineMenu(QMenu& menu);

// Applies the theme to the whole application: palette, style sheet, body font, tooltip delay.
void applyLineTheme(QApplication& application);

// How long a tooltip waits before it shows.
inline constexpr std::chrono::milliseconds toolTipDelay{600};

} // namespace brismal
