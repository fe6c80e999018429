#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPainter>

#include <cstdlib>

namespace brismal_tests {

// The pixels of `image`: how many are drawn (at least half opaque) and how many of those stray
// from `colour` by more than antialiasing's rounding.
struct IconPixels {
    int drawn = 0;
    int otherColour = 0;
};

inline IconPixels imagePixels(const QImage& image, const QColor& colour) {
    IconPixels pixels;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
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

// The same of `icon` drawn at `side` over nothing.
inline IconPixels iconPixels(const QIcon& icon, int side, const QColor& colour) {
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        icon.paint(&painter, image.rect());
    }
    return imagePixels(image, colour);
}

} // namespace brismal_tests
