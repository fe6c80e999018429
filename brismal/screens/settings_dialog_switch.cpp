/*
 * Draws a checkable button as a sliding switch: the checked state that QAbstractButton keeps picks
 * the colours and the knob's side.
 */
#include "brismal/screens/settings_dialog_switch.h"

#include <QPainter>

namespace brismal {

SettingsSwitch::SettingsSwitch(QWidget* parent)
    : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
}

void SettingsSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    const qreal radius = track.height() / 2;
    painter.setPen(isChecked() ? Qt::NoPen : QPen(QColor(0x6D, 0x6D, 0x6D), 1.5));
    painter.setBrush(isChecked() ? QColor(0x00, 0x66, 0x53) : QColor(0xE3, 0xE3, 0xE3));
    painter.drawRoundedRect(track, radius, radius);
    const qreal knob = track.height() - 6;
    // At the fixed 40 by 22 size the track spans 1 to 39, so the 14 wide knob starts at 4 when off
    // and at 22 when on.
    const qreal left = isChecked() ? track.right() - 3 - knob : track.left() + 3;
    painter.setPen(Qt::NoPen);
    painter.setBrush(isChecked() ? QColor(Qt::white) : QColor(0x6D, 0x6D, 0x6D));
    painter.drawEllipse(QRectF(left, track.top() + 3, knob, knob));
}

} // namespace brismal
