#pragma once

#include <QLoggingCategory>

namespace tolvane::extensions::uploads {

// The upload store's category; it never carries file contents or request bodies.
Q_DECLARE_LOGGING_CATEGORY(uploadStoreLog)

} // namespace tolvane::extensions::uploads
