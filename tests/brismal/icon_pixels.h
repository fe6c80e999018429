#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPainter>

#include <cstdlib>

namespace brismal_tests {

// The pixels of `icon` drawn at `side` over nothing: how many are drawn (at least half opaque)
// and how many of those stray from `colour` by more than antialiasing's rounding.
struct IconPixels {
    int drawn = 0;
    int otherColour = 0;
};

inline IconPixels iconPixels(const QIcon& icon, int side, const QColor& colour) {
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        icon.paint(&painter, image.rect());
    }
    IconPixels pixels;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() < 128)
                continue;
            ++pixels.drawn;
            if (std::abs(pixel.red() - colour.red()) > 8 ||
                std::abs(pixel.green() - colour.green()) > 8 ||
                std::abs(pixel.blue() - colour.blue()) > 8)
                ++pixels.otherColour;
        }
    return pixels;
}

} // namespace brismal_tests
