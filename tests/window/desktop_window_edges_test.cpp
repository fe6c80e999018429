// The frameless window of the desktop program `brismal` in an X display of its own, without a
// window manager: dragging its borders and corners resizes it, never below its minimum size.
#include "tests/window/program_in_display.h"

using namespace std::chrono_literals;

namespace {

std::string described(const std::optional<QRect>& rect) {
    if (!rect)
        return "no window";
    return QStringLiteral("(%1, %2) %3 by %4")
        .arg(rect->x())
        .arg(rect->y())
        .arg(rect->width())
        .arg(rect->height())
        .toStdString();
}

using DesktopWindowEdgesTest = testing_window::ProgramInDisplay;

TEST_F(DesktopWindowEdgesTest, DraggingABorderOrACornerResizesTheWindowDownToItsMinimum) {
    testing_display::VirtualDisplay display({});
    ASSERT_TRUE(display.isValid()) << display.failure().toStdString();
    QProcess& program = start(display);
    ASSERT_TRUE(mapStateBecomes(display, QStringLiteral("IsViewable")))
        << program.readAllStandardError().toStdString();
    auto geometry = [&]() -> std::optional<QRect> {
        for (const auto& shown : display.viewableWindows(QStringLiteral("brismal")))
            if (shown.title == QStringLiteral("Pelvaro"))
                return shown.geometry;
        return std::nullopt;
    };
    // Opened at (10, 10), 440 by 480; at least 400 by 440.
    ASSERT_TRUE(
        testing_support::spinUntil([&] { return geometry() == QRect(10, 10, 440, 480); }, 60s))
        << "the window opened at " << described(geometry());

    struct Drag {
        const char* what;
        // Where on the window the border is pressed, from its top left corner.
        QPoint pressed;
        QPoint by;
        QRect after;
    };
    // Each drag starts from the geometry the one before left.
    const Drag drags[] = {
        {"the right border widens it", {439, 240}, {80, 0}, {10, 10, 520, 480}},
        {"the bottom right corner grows both ways", {519, 479}, {-20, 60}, {10, 10, 500, 540}},
        {"the left border moves its left side, the right one stays",
         {1, 100},
         {-5, 30},
         {5, 10, 505, 540}},
        {"the top border stops at the minimum height", {200, 0}, {0, 300}, {5, 110, 505, 440}},
        {"the right border stops at the minimum width", {504, 200}, {-300, 0}, {5, 110, 400, 440}},
    };
    for (const Drag& drag : drags) {
        const QRect before = *geometry();
        const QPoint from = before.topLeft() + drag.pressed;
        display.drag(from, from + drag.by);
        EXPECT_TRUE(testing_support::spinUntil([&] { return geometry() == drag.after; }, 30s))
            << drag.what << ": " << described(geometry());
    }
    EXPECT_EQ(program.state(), QProcess::Running) << program.readAllStandardError().toStdString();
}

} // namespace
