/*
 * Builds the application's look as Qt style sheets, filled in from three sets of values: colours,
 * text sizes and shapes. lineTheme() joins the general rules with those for buttons and menus, and
 * applyLineTheme() puts the result on the application together with a style, a palette and a font.
 * Many rules choose widgets by object name or by the "role" property, so a widget without the
 * right one misses that look. applyLineMenu() prepares a single menu, whose rounded corners need
 * window settings that a style sheet cannot give.
 */
#include "brismal/screens/app_theme.h"

#include <QApplication>
#include <QFont>
#include <QMenu>
#include <QPalette>
#include <QProxyStyle>

namespace brismal {

namespace {

// The alpha channel is dropped: black at half opacity also gives "#000000".
QString hex(const QColor& colour) {
    return colour.name(QColor::HexRgb);
}

// Qt reads the tooltip delay from the style.
class LineStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returned) const override {
        // Qt takes this hint as milliseconds, so toolTipDelay must count in that unit. Other hints
        // go on to the base style.
        if (hint == SH_ToolTip_WakeUpDelay)
            return static_cast<int>(toolTipDelay.count());
        return QProxyStyle::styleHint(hint, option, widget, returned);
    }
};

} // namespace

// Nothing is chosen here: the values are the defaults of the type itself, as in the two functions
// below.
LineScheme lineScheme() {
    return {};
}

LineTextTheme lineTextTheme() {
    return {};
}

LineShape lineShape() {
    return {};
}

// Gives bare declarations without a selector or braces, so the text must be placed inside a rule,
// as lineTheme() does for the "panel" role.
QString linePanel() {
    const LineScheme scheme = lineScheme();
    return QStringLiteral("background: %1; border: 1px solid %2; border-radius: %3px;")
        .arg(hex(scheme.surface), hex(scheme.outlineLight))
        .arg(lineShape().panelRadius);
}

QString lineButtons() {
    const LineScheme c = lineScheme();
    const LineTextTheme text = lineTextTheme();
    const LineShape shape = lineShape();
    // Each arg() value fills the lowest markers left, wherever they occur, so the order of the
    // calls must follow the numbers: %1 primary, %2 surface, %3 the radius, %4 the filled height,
    // %5 the text size, %6 outlineLight, %7 muted, %8 the compact height, %9 container. A new
    // marker in the middle shifts all later ones.
    return QStringLiteral(R"(
QPushButton[role="filled"] { background: %1; color: %2; border: none; border-radius: %3px;
    min-height: %4px; padding: 0 20px; font-size: %5px; font-weight: 500; }
QPushButton[role="filled"]:disabled { background: %6; color: %7; }
QPushButton[role="text"] { background: transparent; color: %1; border: none;
    border-radius: %3px; min-height: %8px; padding: 0 12px; font-weight: 500; }
QPushButton[role="text"]:hover { background: %9; }
QPushButton[role="text"]:disabled { color: %7; }
QToolButton[role="icon"] { background: transparent; border: none; border-radius: %3px;
    min-width: %8px; min-height: %8px; }
QToolButton[role="icon"]:hover { background: %9; }
)")
        .arg(hex(c.primary), hex(c.surface))
        .arg(shape.buttonRadius)
        .arg(shape.filledButtonHeight)
        .arg(text.body)
        .arg(hex(c.outlineLight), hex(c.muted))
        .arg(shape.compactButtonHeight)
        .arg(hex(c.container));
}

QString lineMenu() {
    const LineScheme c = lineScheme();
    // %5, the corner radius of an entry, is half of the menu's own %4: 8 would give 4.
    return QStringLiteral(R"(
QMenu { background: %1; color: %2; border: 1px solid %3; border-radius: %4px; padding: 4px; }
QMenu::item { padding: 6px 20px; border-radius: %5px; }
QMenu::item:selected { background: %6; }
QMenu::item:disabled { color: %7; }
QMenu::separator { height: 1px; background: %3; margin: 4px 8px; }
)")
        .arg(hex(c.surface), hex(c.primary), hex(c.outlineLight))
        .arg(lineShape().buttonRadius)
        .arg(lineShape().buttonRadius / 2)
        .arg(hex(c.container), hex(c.muted));
}

// Call this before the menu is shown, as changing the window flags hides a visible widget.
void applyLineMenu(QMenu& menu) {
    // Without a see-through window the rounded corners would be filled with the window's colour.
    menu.setWindowFlags(menu.windowFlags() | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    menu.setAttribute(Qt::WA_TranslucentBackground);
    menu.setStyleSheet(lineMenu());
}

QString lineTheme() {
    const LineScheme c = lineScheme();
    const LineTextTheme text = lineTextTheme();
    const LineShape shape = lineShape();
    QString sheet = QStringLiteral(R"(
QWidget#companionApp { background: %1; color: %2; }
QLabel { color: %2; }
QLabel[role="status"] { color: %3; font-size: %4px; }
QLabel[role="caption"] { color: %3; font-size: %4px; font-weight: 500; }
QLabel[role="title"] { font-size: %5px; font-weight: 600; }
QLabel[role="error"] { color: %6; font-size: %4px; }
QFrame[role="panel"] { %7 }
QFrame[role="card"] { background: #FFFFFF; border: 1px solid %8; border-radius: %9px; }
QFrame[role="placeholder"] { background: %1; border: 1px solid %8; border-radius: %9px; }
QProgressBar { background: %8; border: none; max-height: 3px; min-height: 3px; }
QProgressBar::chunk { background: %2; }
QLabel#notice { background: %10; color: %1; border-radius: %11px; padding: 12px 16px;
    font-size: %12px; }
QToolTip { background: %10; color: %1; border: none; padding: 4px 8px; }
QScrollArea { background: transparent; border: none; }
)");
    // Filled in number order up to %12; Qt reads two digits, so %10 is not %1 followed by a zero.
    // linePanel() goes in as %7 with its own markers already filled. Any left in it would be taken
    // by the later arg() calls.
    sheet = sheet.arg(hex(c.surface), hex(c.primary), hex(c.muted))
                .arg(text.small)
                .arg(text.title)
                .arg(hex(c.error), linePanel(), hex(c.outlineLight))
                .arg(shape.panelRadius)
                .arg(hex(c.outlineStrong))
                .arg(shape.buttonRadius)
                .arg(text.body);
    // Joined only now, because each part numbers its markers from %1 and has already filled them.
    return sheet + lineButtons() + lineMenu();
}

void applyLineTheme(QApplication& application) {
    const LineScheme c = lineScheme();
    QPalette palette;
    palette.setColor(QPalette::Window, c.surface);
    palette.setColor(QPalette::Base, c.surface);
    palette.setColor(QPalette::Button, c.surface);
    palette.setColor(QPalette::WindowText, c.primary);
    palette.setColor(QPalette::Text, c.primary);
    palette.setColor(QPalette::ButtonText, c.primary);
    // The style sheet has no rule for selected or placeholder text, so these colours come from the
    // palette alone.
    palette.setColor(QPalette::Highlight, c.primary);
    palette.setColor(QPalette::HighlightedText, c.onPrimary);
    palette.setColor(QPalette::PlaceholderText, c.muted);
    // The application takes ownership of the style. It is set before the palette, since a change
    // of style can reset the palette.
    application.setStyle(new LineStyle);
    application.setPalette(palette);
    QFont font = application.font();
    // Pixels, like the font sizes in the style sheet, so text without a size rule of its own
    // matches the body size there.
    font.setPixelSize(lineTextTheme().body);
    font.setWeight(QFont::Medium);
    application.setFont(font);
    application.setStyleSheet(lineTheme());
}

} // namespace brismal
