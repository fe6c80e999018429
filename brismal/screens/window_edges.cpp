/*
 * Lets a window be resized by dragging a band along the inside of its edges. One event filter on
 * the widget keeps track of its native window, and a second on that native window sees the pointer
 * events before the widgets do. A left press on an edge is offered to the system's own resize
 * first; otherwise the drag is run here from the geometry saved at the press until the left button
 * is released.
 */
#include "brismal/screens/window_edges.h"

#include <QGuiApplication>
#include <QMouseEvent>

#include <algorithm>

namespace brismal {

namespace {

Qt::CursorShape cursorFor(Qt::Edges edges) {
    const bool horizontal = edges & (Qt::LeftEdge | Qt::RightEdge);
    const bool vertical = edges & (Qt::TopEdge | Qt::BottomEdge);
    if (horizontal && vertical) {
        // Top left and bottom right share one diagonal cursor, the other two corners the opposite
        // one.
        const bool falling =
            edges == (Qt::TopEdge | Qt::LeftEdge) || edges == (Qt::BottomEdge | Qt::RightEdge);
        return falling ? Qt::SizeFDiagCursor : Qt::SizeBDiagCursor;
    }
    return horizontal ? Qt::SizeHorCursor : Qt::SizeVerCursor;
}

// One side of the rectangle: `low` and `high` are its ends, `moveLow` or `moveHigh` the end that
// is dragged by `delta`, and the length stays within its bounds.
void resizeSide(int& low, int& high, bool moveLow, bool moveHigh, int delta, int minimum,
                int maximum) {
    // Only the dragged end moves. With ends 100 and 500, a low end dragged by 150 and a minimum of
    // 300, the length 250 is raised to 300 and low becomes 200. The inner max keeps the bounds in
    // order, as std::clamp requires.
    const int length = high - low;
    if (moveLow)
        low = high - std::clamp(length - delta, minimum, std::max(minimum, maximum));
    else if (moveHigh)
        high = low + std::clamp(length + delta, minimum, std::max(minimum, maximum));
}

} // namespace

void WindowEdges::install(QWidget& window, int border) {
    // The window is the QObject parent and deletes this object with itself.
    new WindowEdges(window, border);
}

WindowEdges::WindowEdges(QWidget& window, int border)
    : QObject(&window)
    , m_window(window)
    , m_border(border) {
    // The native window may be made, or made again when the window's flags change, later on.
    m_window.installEventFilter(this);
    follow(m_window.windowHandle());
}

WindowEdges::~WindowEdges() {
    // The override cursor belongs to the whole application and would outlast the window if it were
    // not taken back.
    showCursorFor({});
}

Qt::Edges WindowEdges::edgesAt(QPoint point, QSize size, int border) {
    Qt::Edges edges;
    if (!QRect(QPoint(0, 0), size).contains(point))
        return edges;
    // With a width of 800 and a border of 6, x from 0 to 5 is left and 794 to 799 is right. Both
    // axes together give a corner.
    if (point.x() < border)
        edges |= Qt::LeftEdge;
    else if (point.x() >= size.width() - border)
        edges |= Qt::RightEdge;
    if (point.y() < border)
        edges |= Qt::TopEdge;
    else if (point.y() >= size.height() - border)
        edges |= Qt::BottomEdge;
    return edges;
}

QRect WindowEdges::resized(QRect start, Qt::Edges edges, QPoint delta, QSize minimum,
                           QSize maximum) {
    // Exclusive right and bottom ends, so that lengths are plain differences.
    int left = start.left();
    int right = start.left() + start.width();
    int top = start.top();
    int bottom = start.top() + start.height();
    resizeSide(left, right, edges & Qt::LeftEdge, edges & Qt::RightEdge, delta.x(), minimum.width(),
               maximum.width());
    resizeSide(top, bottom, edges & Qt::TopEdge, edges & Qt::BottomEdge, delta.y(),
               minimum.height(), maximum.height());
    return QRect(left, top, right - left, bottom - top);
}

void WindowEdges::follow(QWindow* handle) {
    if (handle == m_handle)
        return;
    if (m_handle)
        m_handle->removeEventFilter(this);
    m_handle = handle;
    if (m_handle)
        m_handle->installEventFilter(this);
}

bool WindowEdges::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &m_window) {
        // Either event can mean that a native window now exists or has been replaced, so the
        // filter moves to the current one.
        if (event->type() == QEvent::WinIdChange || event->type() == QEvent::Show)
            follow(m_window.windowHandle());
        return false;
    }
    if (watched == m_handle)
        return pointerEvent(event);
    return false;
}

bool WindowEdges::pointerEvent(QEvent* event) {
    const QEvent::Type type = event->type();
    if (type == QEvent::Hide) {
        // A hidden window may not receive the release, so the drag ends here.
        m_dragged = {};
        showCursorFor({});
        return false;
    }
    if (type == QEvent::Leave) {
        if (!m_dragged)
            showCursorFor({});
        return false;
    }
    if (type != QEvent::MouseMove && type != QEvent::MouseButtonPress &&
        type != QEvent::MouseButtonRelease)
        return false;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (m_dragged) {
        if (type == QEvent::MouseMove) {
            // Measured from the press and applied to the starting geometry, so moves cut off at a
            // size limit do not add up to an offset.
            const QPoint delta = mouse->globalPosition().toPoint() - m_pressedAt;
            m_window.setGeometry(resized(m_startGeometry, m_dragged, delta, m_window.minimumSize(),
                                         m_window.maximumSize()));
        } else if (type == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton) {
            m_dragged = {};
            showCursorFor(edgesAt(mouse->position().toPoint(), m_window.size(), m_border));
        }
        // During a drag the mouse events stop here, so the widgets below do not react to them.
        return true;
    }
    const bool resizable = !(m_window.windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen));
    const Qt::Edges edges =
        resizable ? edgesAt(mouse->position().toPoint(), m_window.size(), m_border) : Qt::Edges();
    if (type == QEvent::MouseMove) {
        // A move with a button held belongs to some other drag and leaves the cursor alone.
        if (mouse->buttons() == Qt::NoButton)
            showCursorFor(edges);
        return false;
    }
    if (type != QEvent::MouseButtonPress || mouse->button() != Qt::LeftButton || !edges)
        return false;
    if (!systemResizesFramelessWindows() || !m_handle->startSystemResize(edges)) {
        m_dragged = edges;
        m_pressedAt = mouse->globalPosition().toPoint();
        m_startGeometry = m_window.geometry();
    }
    return true;
}

// Keeps at most one entry on the application's cursor stack: the first edge pushes it, another
// edge replaces it and no edge pops it.
void WindowEdges::showCursorFor(Qt::Edges edges) {
    if (edges == m_cursorEdges)
        return;
    if (!edges)
        QGuiApplication::restoreOverrideCursor();
    else if (!m_cursorEdges)
        QGuiApplication::setOverrideCursor(cursorFor(edges));
    else
        QGuiApplication::changeOverrideCursor(cursorFor(edges));
    m_cursorEdges = edges;
}

} // namespace brismal
