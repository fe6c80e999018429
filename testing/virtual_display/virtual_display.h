#pragma once

#include <QImage>
#include <QPoint>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace testing_display {

// An X display of the test's own (Xvfb, on a number the server picks), optionally with a system
// tray (trayer) in it, and the X tools that look at it: a screenshot and the map state of a
// window found by its title. Everything ends with the object.
class VirtualDisplay {
public:
    struct Options {
        bool withTray = false;
    };

    explicit VirtualDisplay(Options options);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // Whether the server (and the tray, when asked for) came up; else why not.
    bool isValid() const { return m_failure.isEmpty(); }
    const QString& failure() const { return m_failure; }
    // ":N".
    const QString& name() const { return m_name; }

    // The whole screen.
    QImage screenshot() const;
    // "IsViewable", "IsUnMapped" or "IsUnviewable" for the first window titled `title`; none
    // when there is no such window.
    std::optional<QString> mapState(const QString& title) const;
    struct ShownWindow {
        QString title;
        QRect geometry;
    };
    // The viewable windows of the X class `windowClass` (a program's name), and where they are.
    std::vector<ShownWindow> viewableWindows(const QString& windowClass) const;
    // Moves the pointer to `at` and clicks `button` (1 left, 3 right) there, with xdotool.
    void click(QPoint at, int button) const;
    // Presses the left button at `from`, moves the pointer to `to` and lets the button go there.
    void drag(QPoint from, QPoint to) const;

private:
    bool startServer();
    bool startTray();
    QProcessEnvironment environment() const;

    QTemporaryDir m_dir;
    QProcess m_server;
    QProcess m_tray;
    QString m_name;
    QString m_failure;
};

// What zbarimg reads as the QR code in `image`, empty when it finds none.
QString decodeQr(const QImage& image);

// What the QR code on the screen decodes to once there is one; empty when none shows within
// `timeout`. The screen it was read from is saved where PELVARO_KEEP_SCREENSHOT names.
QString shownQrCode(const VirtualDisplay& display, std::chrono::milliseconds timeout);

} // namespace testing_display
