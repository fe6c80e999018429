#pragma once

#include <QStringList>

namespace tolvane::codex {

// The raw (unexpanded) `Path` values of the machine's and then the user's environment keys in
// the registry; a value that cannot be read is left out. Empty where there is no registry.
QStringList readWindowsSearchPaths();

} // namespace tolvane::codex
