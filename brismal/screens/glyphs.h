#pragma once

#include <QColor>
#include <QIcon>

namespace brismal {

// The small drawings of the screens, drawn as lines at any size in one colour, so that each reads
// on the background it is meant for; disabled, they are drawn at a lower opacity.
enum class Glyph {
    minimize,
    maximize,
    restore,
    close,
    // Two sheets, one over the other.
    copy,
    // A QR code's three finder patterns and a few modules, for where the code is not there yet.
    pairing,
    // A circle that turns clockwise, an arrowhead at its open end.
    refresh,
    // A phone's outline, a short bar at its foot.
    device,
    // A trash can: its lid and handle over a body with two ribs.
    revoke,
};

QIcon glyphIcon(Glyph glyph, const QColor& colour);

} // namespace brismal
