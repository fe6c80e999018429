#pragma once

#include <QLoggingCategory>

namespace tolvane::host {

// The host's own category; it never carries tokens, keys, pairing codes, nonces or bodies.
Q_DECLARE_LOGGING_CATEGORY(desktopHostLog)

} // namespace tolvane::host
