#pragma once

#include "testing/test_main/await.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QString>
#include <QWidget>

#include <chrono>

namespace brismal_tests {

// What the X server shows of `window` now, saved as `name`.png in the build's screenshots.
inline QImage photograph(QWidget* window, const QString& name) {
    using namespace std::chrono_literals;
    window->raise();
    testing_support::spinUntil([] { return false; }, 150ms);
    const QImage image =
        QGuiApplication::primaryScreen()
            ->grabWindow(0, window->x(), window->y(), window->width(), window->height())
            .toImage();
    QDir().mkpath(QStringLiteral(PELVARO_SCREENSHOTS));
    image.save(QStringLiteral(PELVARO_SCREENSHOTS "/%1.png").arg(name));
    return image;
}

} // namespace brismal_tests
