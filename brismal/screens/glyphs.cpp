#include "brismal/screens/glyphs.h"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>
#include <QTransform>
#include <QtMath>

#include <algorithm>
#include <cmath>

namespace brismal {

namespace {

// The caption glyphs are 10 of 16 units wide, as the system draws its own.
void drawCaption(QPainter& painter, Glyph glyph, qreal unit) {
    const qreal low = 3 * unit;
    const qreal high = 13 * unit;
    switch (glyph) {
    case Glyph::minimize:
        painter.drawLine(QPointF(low, 8 * unit), QPointF(high, 8 * unit));
        break;
    case Glyph::maximize:
        painter.drawRect(QRectF(QPointF(low, low), QPointF(high, high)));
        break;
    case Glyph::restore: {
        painter.drawRect(QRectF(QPointF(low, 5 * unit), QPointF(11 * unit, high)));
        QPainterPath behind;
        behind.moveTo(5 * unit, 5 * unit);
        behind.lineTo(5 * unit, low);
        behind.lineTo(high, low);
        behind.lineTo(high, 11 * unit);
        behind.lineTo(11 * unit, 11 * unit);
        painter.drawPath(behind);
        break;
    }
    case Glyph::close:
        painter.drawLine(QPointF(low, low), QPointF(high, high));
        painter.drawLine(QPointF(high, low), QPointF(low, high));
        break;
    default:
        break;
    }
}

void drawCopy(QPainter& painter, qreal unit) {
    const qreal radius = 1.5 * unit;
    painter.drawRoundedRect(QRectF(QPointF(6 * unit, 2 * unit), QPointF(14 * unit, 11 * unit)),
                            radius, radius);
    QPainterPath behind;
    behind.moveTo(4 * unit, 5 * unit);
    behind.lineTo(3.5 * unit, 5 * unit);
    behind.arcTo(QRectF(2 * unit, 5 * unit, 2 * radius, 2 * radius), 90, 90);
    behind.lineTo(2 * unit, 12.5 * unit);
    behind.arcTo(QRectF(2 * unit, 14 * unit - 2 * radius, 2 * radius, 2 * radius), 180, 90);
    behind.lineTo(9.5 * unit, 14 * unit);
    behind.arcTo(QRectF(11 * unit - 2 * radius, 14 * unit - 2 * radius, 2 * radius, 2 * radius),
                 270, 90);
    behind.lineTo(11 * unit, 13 * unit);
    painter.drawPath(behind);
}

void drawPairing(QPainter& painter, qreal unit, const QColor& colour) {
    // Finder patterns: an outlined square of 5 units with a filled centre of 2.
    for (const QPointF corner : {QPointF(1, 1), QPointF(10, 1), QPointF(1, 10)}) {
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(corner * unit, QSizeF(5, 5) * unit));
        painter.setBrush(colour);
        painter.drawRect(QRectF((corner + QPointF(1.75, 1.75)) * unit, QSizeF(1.5, 1.5) * unit));
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    for (const QPointF module : {QPointF(10, 10), QPointF(13, 10), QPointF(11.5, 11.5),
                                 QPointF(10, 13), QPointF(13, 13), QPointF(8, 3), QPointF(3, 8)})
        painter.drawRect(QRectF(module * unit, QSizeF(1.5, 1.5) * unit));
}

void drawRefresh(QPainter& painter, qreal unit) {
    // Clockwise round to the upper right, ending on a whole unit (3 and 4 of the radius 5) so that
    // the arrowhead's two wings, which point back along the way the circle turns, stay sharp.
    const QPointF centre(8 * unit, 8 * unit);
    const qreal radius = 5 * unit;
    const QRectF circle(centre - QPointF(radius, radius), QSizeF(2 * radius, 2 * radius));
    const qreal end = qRadiansToDegrees(std::atan2(3.0, 4.0));
    const qreal sweep = 285;
    QPainterPath arc;
    arc.arcMoveTo(circle, end + sweep);
    arc.arcTo(circle, end + sweep, -sweep);
    painter.drawPath(arc);
    const QPointF tip(12 * unit, 5 * unit);
    const qreal wing = 3 * unit;
    QPainterPath head;
    head.moveTo(tip - QPointF(wing, 0));
    head.lineTo(tip);
    head.lineTo(tip - QPointF(0, wing));
    painter.drawPath(head);
}

// On a grid of 24, the size of a device row's icon, where lines two pixels wide fall on whole
// pixels; the phone is half as wide as it is tall.
void drawDevice(QPainter& painter, qreal unit) {
    const qreal grid = unit * 16 / 24;
    const qreal radius = 2.5 * grid;
    painter.drawRoundedRect(QRectF(QPointF(7, 2) * grid, QPointF(17, 22) * grid), radius, radius);
    QPen bar = painter.pen();
    bar.setCapStyle(Qt::FlatCap);
    painter.setPen(bar);
    painter.drawLine(QPointF(10, 18) * grid, QPointF(14, 18) * grid);
}

void drawRevoke(QPainter& painter, qreal unit) {
    painter.drawLine(QPointF(2, 4) * unit, QPointF(14, 4) * unit);
    // The handle above the lid, then the open-topped body below it.
    painter.drawPolyline(QPolygonF({QPointF(6, 4), QPointF(6, 2), QPointF(10, 2), QPointF(10, 4)}) *
                         QTransform::fromScale(unit, unit));
    painter.drawPolyline(
        QPolygonF({QPointF(4, 4), QPointF(4, 14), QPointF(12, 14), QPointF(12, 4)}) *
        QTransform::fromScale(unit, unit));
    for (const qreal x : {7, 9})
        painter.drawLine(QPointF(x, 7) * unit, QPointF(x, 11) * unit);
}

class GlyphEngine final : public QIconEngine {
public:
    GlyphEngine(Glyph glyph, QColor colour)
        : m_glyph(glyph)
        , m_colour(std::move(colour)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        const qreal side = std::min(rect.width(), rect.height());
        const qreal unit = side / 16;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->translate(rect.x() + (rect.width() - side) / 2,
                           rect.y() + (rect.height() - side) / 2);
        if (mode == QIcon::Disabled)
            painter->setOpacity(0.4);
        // Lines one device pixel wide at the size the system draws caption glyphs (16), and as
        // much thicker as the glyph is larger; shifted half a pixel so that they stay sharp.
        const qreal width = std::max<qreal>(1, std::round(unit));
        QPen pen(m_colour, width);
        pen.setJoinStyle(Qt::MiterJoin);
        painter->setPen(pen);
        painter->setBrush(Qt::NoBrush);
        if (static_cast<int>(width) % 2 == 1)
            painter->translate(0.5, 0.5);
        if (m_glyph == Glyph::copy)
            drawCopy(*painter, unit);
        else if (m_glyph == Glyph::pairing)
            drawPairing(*painter, unit, m_colour);
        else if (m_glyph == Glyph::refresh)
            drawRefresh(*painter, unit);
        else if (m_glyph == Glyph::device)
            drawDevice(*painter, unit);
        else if (m_glyph == Glyph::revoke)
            drawRevoke(*painter, unit);
        else
            drawCaption(*painter, m_glyph, unit);
        painter->restore();
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap image(size);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return image;
    }

    QIconEngine* clone() const override { return new GlyphEngine(m_glyph, m_colour); }

private:
    Glyph m_glyph;
    QColor m_colour;
};

} // namespace

QIcon glyphIcon(Glyph glyph, const QColor& colour) {
    return QIcon(new GlyphEngine(glyph, colour));
}

} // namespace brismal
