/*
 * Runs two tables of cases against two static functions of WindowEdges. The first asks edgesAt
 * which sides lie within a 6 pixel border of a point; the second gives resized a start rectangle,
 * the dragged edges and a movement, and compares the whole resulting rectangle. Neither test needs
 * a window, and a failure names its row by the point or by the label.
 */
#include "brismal/screens/window_edges.h"

#include <gtest/gtest.h>

namespace {

using brismal::WindowEdges;

TEST(WindowEdges, aPointWithinTheBorderOfASideOrACornerNamesIt) {
    struct Case {
        QPoint point;
        Qt::Edges edges;
    };
    const QSize size(400, 300);
    // With a width of 400 and a border of 6, the left border is x 0 to 5 and the right one x 394
    // to 399. Points outside the window, such as x = -1 or x = 400, name no edge.
    const Case cases[] = {
        {{0, 150}, Qt::LeftEdge},
        {{5, 150}, Qt::LeftEdge},
        {{6, 150}, {}},
        {{200, 150}, {}},
        {{393, 150}, {}},
        {{394, 150}, Qt::RightEdge},
        {{399, 150}, Qt::RightEdge},
        {{200, 0}, Qt::TopEdge},
        {{200, 299}, Qt::BottomEdge},
        {{2, 2}, Qt::LeftEdge | Qt::TopEdge},
        {{398, 1}, Qt::RightEdge | Qt::TopEdge},
        {{0, 299}, Qt::LeftEdge | Qt::BottomEdge},
        {{399, 296}, Qt::RightEdge | Qt::BottomEdge},
        {{-1, 150}, {}},
        {{400, 150}, {}},
        {{200, 300}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WindowEdges::edgesAt(c.point, size, 6), c.edges)
            << c.point.x() << ", " << c.point.y();
}

TEST(WindowEdges, aDraggedEdgeMovesAloneWithinTheMinimumAndMaximumSize) {
    struct Case {
        const char* what;
        Qt::Edges edges;
        QPoint delta;
        QRect after;
    };
    const QRect start(100, 50, 500, 400);
    const QSize minimum(400, 300);
    const QSize maximum(800, 700);
    // The side opposite the dragged one must stay put even when a limit cuts the drag short.
    // Moving the left edge by 150 would leave a width of 350, so it stops at 400 with x = 200 and
    // the right side still at 600; moving it by -400 asks for 900, so it stops at 800 with x =
    // -200.
    const Case cases[] = {
        {"right wider", Qt::RightEdge, {30, 99}, {100, 50, 530, 400}},
        {"right narrower to the minimum", Qt::RightEdge, {-200, 0}, {100, 50, 400, 400}},
        {"left wider keeps the right side", Qt::LeftEdge, {-30, 0}, {70, 50, 530, 400}},
        {"left narrower stops at the minimum", Qt::LeftEdge, {150, 0}, {200, 50, 400, 400}},
        {"left wider stops at the maximum", Qt::LeftEdge, {-400, 0}, {-200, 50, 800, 400}},
        {"top lower stops at the minimum", Qt::TopEdge, {0, 250}, {100, 150, 500, 300}},
        {"bottom taller stops at the maximum", Qt::BottomEdge, {0, 500}, {100, 50, 500, 700}},
        {"top left corner", Qt::TopEdge | Qt::LeftEdge, {-10, -20}, {90, 30, 510, 420}},
        {"bottom right corner", Qt::BottomEdge | Qt::RightEdge, {10, -20}, {100, 50, 510, 380}},
        {"no edge", {}, {40, 40}, start},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WindowEdges::resized(start, c.edges, c.delta, minimum, maximum), c.after)
            << c.what;
}

} // namespace
