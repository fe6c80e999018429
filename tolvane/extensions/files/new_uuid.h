#pragma once

#include <QString>

namespace tolvane::extensions::files {

// A random version-4 UUID in lower-case hex, grouped 8-4-4-4-12 (36 characters).
QString newUuid();

} // namespace tolvane::extensions::files
