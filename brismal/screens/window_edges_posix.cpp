#include "brismal/screens/window_edges.h"

namespace brismal {

// X11 and Wayland window managers size any window they are asked to; without one the request
// is refused, and the window follows the pointer instead.
bool WindowEdges::systemResizesFramelessWindows() {
    return true;
}

} // namespace brismal
