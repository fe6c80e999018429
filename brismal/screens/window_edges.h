#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QWidget>
#include <QWindow>

namespace brismal {

// Lets a frameless window be resized from its borders as a framed one is: a press within
// `border` pixels of an edge or a corner resizes from there, never below the window's minimum
// size nor above its maximum. The window manager resizes where it can (it then snaps and
// animates as usual); where it cannot, as on a display without one or on Windows, whose sizing
// wants a thick frame that a frameless window lacks, the window follows the pointer itself. The
// borders show the resize cursors; a maximised or full-screen window has none. It lives as a
// child of the window.
class WindowEdges final : public QObject {
public:
    static constexpr int defaultBorder = 6;

    static void install(QWidget& window, int border = defaultBorder);
    ~WindowEdges() override;

    // The edges of a window of `size` that `point` (in its coordinates) is within `border` of.
    static Qt::Edges edgesAt(QPoint point, QSize size, int border);
    // `start` with `edges` dragged by `delta`, within `minimum` and `maximum`; the edges that
    // are not dragged stay where they were.
    static QRect resized(QRect start, Qt::Edges edges, QPoint delta, QSize minimum, QSize maximum);

    // Whether the system may be asked to resize a frameless window at all.
    static bool systemResizesFramelessWindows();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    WindowEdges(QWidget& window, int border);
    void follow(QWindow* handle);
    bool pointerEvent(QEvent* event);
    void showCursorFor(Qt::Edges edges);

    QWidget& m_window;
    const int m_border;
    QPointer<QWindow> m_handle;
    Qt::Edges m_cursorEdges;
    // A resize the window follows itself: the edges, where the pointer was pressed and the
    // geometry then.
    Qt::Edges m_dragged;
    QPoint m_pressedAt;
    QRect m_startGeometry;
};

} // namespace brismal
