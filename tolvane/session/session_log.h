/*
 * Declares the sessionLog category, which session_service.cpp defines for the session code.
 */
#pragma once

#include <QLoggingCategory>

namespace tolvane::session {

Q_DECLARE_LOGGING_CATEGORY(sessionLog)

} // namespace tolvane::session
