/*
 * Draws a 270-degree arc that a 50 ms timer turns by 30 degrees a tick, so a full turn takes 12
 * ticks, or 600 ms. Showing the widget starts the timer and hiding it stops it.
 */
#include "brismal/screens/busy_spinner.h"

#include <QPainter>

namespace brismal {

BusySpinner::BusySpinner(int diameter, QWidget* parent)
    : QWidget(parent)
    , m_diameter(diameter) {
    setFixedSize(diameter, diameter);
    m_turn.setInterval(50);
    QObject::connect(&m_turn, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 30) % 360;
        update();
    });
}

void BusySpinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal pen = std::max(1.5, m_diameter / 8.0);
    painter.setPen(QPen(palette().color(foregroundRole()), pen, Qt::SolidLine, Qt::RoundCap));
    // The inset keeps the stroke inside the widget; a diameter of 18 gives a pen of 2.25.
    const QRectF box = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
    // Qt counts sixteenths of a degree, anticlockwise.
    painter.drawArc(box, -m_angle * 16, 270 * 16);
}

void BusySpinner::showEvent(QShowEvent*) {
    m_turn.start();
}

void BusySpinner::hideEvent(QHideEvent*) {
    m_turn.stop();
}

} // namespace brismal
