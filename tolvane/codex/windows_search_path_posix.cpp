#include "tolvane/codex/windows_search_path.h"

namespace tolvane::codex {

// There is no registry here: the search path is the environment's own.
QStringList readWindowsSearchPaths() {
    return {};
}

} // namespace tolvane::codex
