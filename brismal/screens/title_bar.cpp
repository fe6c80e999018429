/*
 * Builds a window's title row from drag areas, two text buttons and three caption buttons, which
 * act on whatever top-level window holds the row. When shown, the bar becomes an event filter on
 * that window. The window's state changes, not the button presses, then decide whether the middle
 * caption button maximises or restores, so it also stays right when the state changes by other
 * means.
 */
#include "brismal/screens/title_bar.h"

#include "brismal/runtime/desktop_texts.h"
#include "brismal/screens/app_theme.h"
#include "brismal/screens/glyphs.h"
#include "platform/text.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QWindow>

namespace brismal {
using platform::toQString;

namespace {

constexpr int barHeight = 32;

// Pressing it moves the window, as the system's title bar would.
class DragArea : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void mousePressEvent(QMouseEvent* event) override {
        QWidget* top = window();
        // The native handle is null until the window has been created, and a full-screen window
        // stays where it is. From here the window system runs the drag, so no move events are
        // handled.
        if (event->button() == Qt::LeftButton && top->windowHandle() && !top->isFullScreen())
            top->windowHandle()->startSystemMove();
    }
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton)
            return;
        QWidget* top = window();
        top->isMaximized() ? top->showNormal() : top->showMaximized();
    }
};

QPushButton* textButton(std::string_view label, std::function<void()> action) {
    auto* button = new QPushButton(toQString(label));
    button->setObjectName(QStringLiteral("titleBarButton"));
    button->setFixedHeight(24);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral(
        "QPushButton { background: transparent; color: rgba(232,232,232,230); border: none;"
        " border-radius: 4px; font-size: 12px; padding: 0 8px; }"
        "QPushButton:hover { background: rgba(255,255,255,26); }"));
    // An empty action is accepted: calling an empty std::function would throw, so such a click
    // does nothing.
    QObject::connect(button, &QPushButton::clicked, button, [action = std::move(action)] {
        if (action)
            action();
    });
    return button;
}

// The style's own caption glyphs are drawn for a light frame; these are drawn in the title's
// colour.
QIcon captionGlyph(Glyph glyph) {
    return glyphIcon(glyph, lineScheme().titleText);
}

QToolButton* captionButton(Glyph glyph, const QString& name, std::function<void()> action) {
    auto* button = new QToolButton;
    button->setObjectName(name);
    button->setIcon(captionGlyph(glyph));
    button->setIconSize(QSize(16, 16));
    button->setFixedSize(46, barHeight);
    button->setAutoRaise(true);
    button->setStyleSheet(
        QStringLiteral("QToolButton { background: transparent; border: none; }"
                       "QToolButton:hover { background: rgba(255,255,255,26); }"));
    // Connected without the check for an empty function that textButton() makes, so callers must
    // pass something callable.
    QObject::connect(button, &QToolButton::clicked, button, std::move(action));
    return button;
}

} // namespace

AppTitleBar::AppTitleBar(const QString& title, std::function<void()> settingsAction,
                         std::function<void()> devicesAction, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("titleBar"));
    setFixedHeight(barHeight);
    const LineScheme scheme = lineScheme();

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 0, 0, 0);
    row->setSpacing(0);

    // The labels inside ignore mouse presses, which then travel up to this area, so the icon and
    // the title drag the window too.
    auto* identity = new DragArea;
    auto* identityRow = new QHBoxLayout(identity);
    identityRow->setContentsMargins(0, 0, 0, 0);
    identityRow->setSpacing(8);
    auto* icon = new QLabel;
    icon->setPixmap(windowIcon().pixmap(16, 16));
    icon->setFixedSize(16, 16);
    identityRow->addWidget(icon);
    auto* titleLabel = new QLabel(title);
    titleLabel->setObjectName(QStringLiteral("windowTitle"));
    titleLabel->setStyleSheet(QStringLiteral("color: %1; font-size: 13px; font-weight: bold;")
                                  .arg(scheme.titleText.name()));
    titleLabel->setTextFormat(Qt::PlainText);
    identityRow->addWidget(titleLabel);
    row->addWidget(identity);

    row->addSpacing(14);
    row->addWidget(textButton(desktop_texts::settingsAction, std::move(settingsAction)));
    row->addSpacing(6);
    row->addWidget(textButton(desktop_texts::devicesAction, std::move(devicesAction)));
    // The stretch factor gives this second area all the spare width, which pushes the caption
    // buttons to the right end.
    row->addWidget(new DragArea, 1);

    row->addWidget(captionButton(Glyph::minimize, QStringLiteral("minimize"),
                                 [this] { window()->showMinimized(); }));
    // The click only asks for the change; m_maximized and the icon follow once the window reports
    // its new state.
    m_maximize = captionButton(Glyph::maximize, QStringLiteral("maximize"), [this] {
        m_maximized ? window()->showNormal() : window()->showMaximized();
    });
    row->addWidget(m_maximize);
    row->addWidget(
        captionButton(Glyph::close, QStringLiteral("close"), [this] { window()->close(); }));
}

// The top-level window is looked up here because the bar may not yet have been placed in it during
// construction.
void AppTitleBar::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    followWindow();
}

// Showing the bar again in the same window changes nothing, while a move to another window shifts
// the filter there. The state is read at once, since a window that is already maximised sends no
// change event.
void AppTitleBar::followWindow() {
    QWidget* top = window();
    if (top == m_watched)
        return;
    if (m_watched)
        m_watched->removeEventFilter(this);
    m_watched = top;
    m_watched->installEventFilter(this);
    setMaximized(m_watched->isMaximized());
}

bool AppTitleBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_watched && event->type() == QEvent::WindowStateChange)
        setMaximized(m_watched->isMaximized());
    // The event is only observed, so the window still handles it.
    return false;
}

void AppTitleBar::setMaximized(bool maximized) {
    m_maximized = maximized;
    // The object name changes with the icon, so a lookup or style rule by name must expect
    // "restore" while maximised.
    m_maximize->setObjectName(maximized ? QStringLiteral("restore") : QStringLiteral("maximize"));
    m_maximize->setIcon(captionGlyph(maximized ? Glyph::restore : Glyph::maximize));
}

void AppTitleBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), lineScheme().titleBar);
}

} // namespace brismal
