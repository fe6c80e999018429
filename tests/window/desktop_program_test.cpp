// The program `brismal` as a user runs it, in an X display of its own with a tray, against the
// relay stand-in and the phone simulator: a phone pairs, the program quits from its tray menu with
// 0, starts again on the same acceptance home and the phone reconnects with the token it kept;
// the acceptance home keeps the shell's registration inside it; a phone revoked in the devices
// dialog is refused and a new phone pairs with the code shown after it; a later start that cannot
// reach the first instance still ends with 0, and says so.
#include "tests/window/program_in_display.h"

#include <QColor>
#include <QImage>
#include <QLockFile>

using namespace std::chrono_literals;
using testing_support::await;
using testing_support::spinUntil;
namespace json = platform::json;

namespace {

// Where things are on a screenshot, for clicks that land on them. Each looks for its mark inside
// the window it belongs to, so that the test depends on the layout, not on pixel offsets.
bool light(QRgb pixel) {
    return qGray(pixel) > 150;
}
bool dark(QRgb pixel) {
    return qGray(pixel) < 60;
}
bool marked(QRgb pixel) {
    return qGray(pixel) < 200;
}

// Runs of columns (or rows) in which `test` holds, merged across gaps of at most `gap`: [first,
// last] pairs in order.
std::vector<std::pair<int, int>> runs(int from, int to, int gap,
                                      const std::function<bool(int)>& test) {
    std::vector<std::pair<int, int>> found;
    for (int at = from; at < to; ++at) {
        if (!test(at))
            continue;
        if (!found.empty() && at - found.back().second <= gap + 1)
            found.back().second = at;
        else
            found.emplace_back(at, at);
    }
    return found;
}

// The title bar's "设备" button: the last light mark left of the caption buttons, in a bar of
// marks that are the icon, the title, "设置" and "设备".
std::optional<QPoint> devicesButton(const QImage& screen, const QRect& window) {
    const int top = window.top() + 6;
    const int bottom = window.top() + 26;
    const auto marks = runs(window.left(), window.right() - 3 * 46, 4, [&](int x) {
        for (int y = top; y < bottom; ++y) {
            if (light(screen.pixel(x, y)))
                return true;
        }
        return false;
    });
    if (marks.size() < 3)
        return std::nullopt;
    return QPoint((marks.back().first + marks.back().second) / 2, (top + bottom) / 2);
}

// The first device's revoke button: the topmost mark in the right-hand column of the list,
// above the dialog's own buttons.
std::optional<QPoint> revokeButton(const QImage& screen, const QRect& dialog) {
    const int left = dialog.left() + 24 + 420 - 44;
    const int right = dialog.left() + 24 + 420;
    const auto marks = runs(dialog.top() + 40, dialog.bottom() - 56, 2, [&](int y) {
        for (int x = left; x < right; ++x) {
            if (marked(screen.pixel(x, y)))
                return true;
        }
        return false;
    });
    if (marks.empty())
        return std::nullopt;
    return QPoint((left + right) / 2, (marks.front().first + marks.front().second) / 2);
}

// The confirmation's filled (black) button: the rows that hold a long dark run.
std::optional<QPoint> filledButton(const QImage& screen, const QRect& dialog) {
    int firstRow = -1;
    int lastRow = -1;
    int left = dialog.right();
    int right = dialog.left();
    for (int y = dialog.top(); y <= dialog.bottom(); ++y) {
        const auto dark_runs =
            runs(dialog.left(), dialog.right(), 0, [&](int x) { return dark(screen.pixel(x, y)); });
        for (const auto& [first, last] : dark_runs) {
            if (last - first < 30)
                continue;
            if (firstRow < 0)
                firstRow = y;
            lastRow = y;
            left = std::min(left, first);
            right = std::max(right, last);
        }
    }
    if (firstRow < 0)
        return std::nullopt;
    return QPoint((left + right) / 2, (firstRow + lastRow) / 2);
}

class DesktopProgramTest : public testing_window::ProgramInDisplay {
protected:
    static std::optional<QRect> trayPanel(const testing_display::VirtualDisplay& display) {
        for (const auto& window : display.viewableWindows(QStringLiteral("trayer"))) {
            if (window.title == QStringLiteral("panel"))
                return window.geometry;
        }
        return std::nullopt;
    }
    // The program's tray icon: its window inside the tray's panel.
    static std::optional<QRect> trayIcon(const testing_display::VirtualDisplay& display) {
        const std::optional<QRect> panel = trayPanel(display);
        if (!panel)
            return std::nullopt;
        for (const auto& window : display.viewableWindows(QStringLiteral("brismal"))) {
            if (panel->contains(window.geometry))
                return window.geometry;
        }
        return std::nullopt;
    }
    // The tray's context menu while it is open: the program's window that is neither the main
    // window nor in the panel.
    static std::optional<QRect> openMenu(const testing_display::VirtualDisplay& display) {
        const std::optional<QRect> panel = trayPanel(display);
        for (const auto& window : display.viewableWindows(QStringLiteral("brismal"))) {
            const bool inPanel = panel && panel->contains(window.geometry);
            // Qt's own helper windows are a pixel wide.
            if (!inPanel && window.title != QStringLiteral("Pelvaro") &&
                window.geometry.width() > 20 && window.geometry.height() > 20)
                return window.geometry;
        }
        return std::nullopt;
    }
    // Opens the tray menu with the right button and clicks "退出", its last item, with the left.
    static bool quitFromTheTray(const testing_display::VirtualDisplay& display) {
        std::optional<QRect> icon;
        if (!spinUntil([&] { return (icon = trayIcon(display)).has_value(); }, 60s))
            return false;
        std::optional<QRect> menu;
        display.click(icon->center(), 3);
        if (!spinUntil([&] { return (menu = openMenu(display)).has_value(); }, 30s))
            return false;
        display.click({menu->center().x(), menu->bottom() - 10}, 1);
        return true;
    }

    // The program's window titled `title`, once it is shown.
    static std::optional<QRect> shownWindow(const testing_display::VirtualDisplay& display,
                                            const QString& title) {
        std::optional<QRect> found;
        spinUntil(
            [&] {
                for (const auto& window : display.viewableWindows(QStringLiteral("brismal"))) {
                    if (window.title == title)
                        found = window.geometry;
                }
                return found.has_value();
            },
            30s);
        return found;
    }
    static bool windowGoes(const testing_display::VirtualDisplay& display, const QString& title) {
        return spinUntil(
            [&] {
                for (const auto& window : display.viewableWindows(QStringLiteral("brismal"))) {
                    if (window.title == title)
                        return false;
                }
                return true;
            },
            30s);
    }
    // Clicks what `locate` finds on the screen, once it finds it.
    static bool
    clickOn(const testing_display::VirtualDisplay& display, const QRect& window,
            const std::function<std::optional<QPoint>(const QImage&, const QRect&)>& locate) {
        std::optional<QPoint> at;
        if (!spinUntil([&] { return (at = locate(display.screenshot(), window)).has_value(); },
                       30s))
            return false;
        display.click(*at, 1);
        return true;
    }
};

TEST_F(DesktopProgramTest, APairedPhoneReconnectsWithItsTokenAfterTheProgramQuitsFromItsTray) {
    testing_display::VirtualDisplay display({.withTray = true});
    ASSERT_TRUE(display.isValid()) << display.failure().toStdString();
    QProcess& first = start(display);
    const std::string code = shownCode(display);
    ASSERT_TRUE(code.starts_with("quilmar-pair:v1:")) << first.readAllStandardError().toStdString();

    const auto phone = phoneFor(code, "program-phone");
    const json::object paired = await(phone->pair(), 30s);
    ASSERT_TRUE(paired.contains("connectionToken")) << platform::dumpJson(paired);
    const std::optional<std::string> token = phone->connectionToken();

    ASSERT_TRUE(quitFromTheTray(display));
    ASSERT_TRUE(ends(first));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0) << first.readAllStandardError().toStdString();
    await(phone->closed(), 30s);

    // The same acceptance home: the same identity and the same code, and the phone's token
    // admits it again without a new pairing.
    QProcess& second = start(display);
    EXPECT_EQ(shownCode(display), code) << second.readAllStandardError().toStdString();
    const json::object again = await(phone->pair(), 30s);
    EXPECT_FALSE(again.contains("connectionToken")) << "a reconnection, not a new pairing";
    EXPECT_EQ(phone->connectionToken(), token);

    ASSERT_TRUE(quitFromTheTray(display));
    ASSERT_TRUE(ends(second));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
}

TEST_F(DesktopProgramTest, AnAcceptanceHomeRegistersTheProgramInsideItselfOnly) {
    testing_display::VirtualDisplay display({.withTray = true});
    ASSERT_TRUE(display.isValid()) << display.failure().toStdString();
    QProcess& program = start(display);
    const QString inside = m_acceptance + QStringLiteral("/autostart/Pelvaro.desktop");
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(inside); }, 60s))
        << program.readAllStandardError().toStdString();
    QFile entry(inside);
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    EXPECT_TRUE(entry.readAll().contains("--hidden"));
    EXPECT_FALSE(QFile::exists(m_home + QStringLiteral("/config/autostart/Pelvaro.desktop")));
    EXPECT_FALSE(QFile::exists(m_home + QStringLiteral("/.config/autostart/Pelvaro.desktop")));

    ASSERT_TRUE(quitFromTheTray(display));
    ASSERT_TRUE(ends(program));
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
}

TEST_F(DesktopProgramTest, ADeviceRevokedInTheDevicesDialogIsRefusedAndTheNewCodePairsAnother) {
    testing_display::VirtualDisplay display({.withTray = true});
    ASSERT_TRUE(display.isValid()) << display.failure().toStdString();
    QProcess& program = start(display);
    const std::string code = shownCode(display);
    ASSERT_FALSE(code.empty()) << program.readAllStandardError().toStdString();
    const auto revoked = phoneFor(code, "revoked-phone");
    await(revoked->pair(), 30s);

    const std::optional<QRect> window = shownWindow(display, QStringLiteral("Pelvaro"));
    ASSERT_TRUE(window);
    ASSERT_TRUE(clickOn(display, *window, devicesButton));
    const QString devicesTitle = QString::fromUtf8("连接管理");
    const std::optional<QRect> devices = shownWindow(display, devicesTitle);
    ASSERT_TRUE(devices) << "the devices dialog did not open";
    ASSERT_TRUE(clickOn(display, *devices, revokeButton));
    const QString question = QString::fromUtf8("撤销设备？");
    const std::optional<QRect> confirmation = shownWindow(display, question);
    ASSERT_TRUE(confirmation) << "no question before the revocation";
    ASSERT_TRUE(clickOn(display, *confirmation, filledButton));
    ASSERT_TRUE(windowGoes(display, question));

    // The revoked phone is sent away and its token no longer admits it.
    await(revoked->closed(), 30s);
    EXPECT_THROW(await(revoked->pair(), 30s), std::exception);

    // The devices dialog covers the code; once it is closed the renewed code shows.
    ASSERT_TRUE(clickOn(display, *devices, [](const QImage& screen, const QRect& dialog) {
        // "完成", the dialog's last button, at its bottom right.
        const int top = dialog.bottom() - 50;
        const auto marks =
            runs(dialog.left() + dialog.width() / 2, dialog.right() - 8, 12, [&](int x) {
                for (int y = top; y < dialog.bottom() - 4; ++y) {
                    if (marked(screen.pixel(x, y)))
                        return true;
                }
                return false;
            });
        if (marks.empty())
            return std::optional<QPoint>();
        return std::optional<QPoint>(
            QPoint((marks.back().first + marks.back().second) / 2, dialog.bottom() - 28));
    }));
    ASSERT_TRUE(windowGoes(display, devicesTitle));
    std::string renewed;
    ASSERT_TRUE(spinUntil(
        [&] {
            renewed = testing_display::shownQrCode(display, 5s).toStdString();
            return !renewed.empty() && renewed != code;
        },
        120s))
        << "the code after the revocation is still the revoked phone's";

    const auto next = phoneFor(renewed, "new-phone");
    const json::object paired = await(next->pair(), 30s);
    EXPECT_TRUE(paired.contains("connectionToken")) << platform::dumpJson(paired);

    ASSERT_TRUE(quitFromTheTray(display));
    ASSERT_TRUE(ends(program));
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
}

TEST_F(DesktopProgramTest, ALaterStartThatCannotReachTheFirstInstanceEndsWithZero) {
    // The claim is held but its socket is gone.
    QLockFile claim(m_runtime + QStringLiteral("/brismal_single_instance.lock"));
    ASSERT_TRUE(claim.tryLock(0));
    QProcessEnvironment offscreen = environment(QString());
    offscreen.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess& later = start(offscreen);
    ASSERT_TRUE(ends(later));
    EXPECT_EQ(later.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(later.exitCode(), 0);
    // It says so: nothing else would tell a user why no window came.
    EXPECT_NE(
        later.readAllStandardError().indexOf("brismal: the running instance cannot be reached"),
        -1);
}

} // namespace
