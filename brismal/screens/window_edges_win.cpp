#include "brismal/screens/window_edges.h"

namespace brismal {

// The system's sizing loop leaves a window without a thick frame as it is, yet takes the request.
bool WindowEdges::systemResizesFramelessWindows() {
    return false;
}

} // namespace brismal
