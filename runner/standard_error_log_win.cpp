#include "runner/standard_error_log.h"

#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <io.h>

namespace runner {

namespace {

QtMessageHandler previousHandler = nullptr;

// Qt's own handler leaves a redirected standard error empty under Wine, even when told to log
// there.
void writeToStandardError(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (_fileno(stderr) < 0) {
        previousHandler(type, context, text);
        return;
    }
    const QString line = qFormatLogMessage(type, context, text);
    if (line.isNull())
        return;
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
}

} // namespace

void logToStandardError() {
    previousHandler = qInstallMessageHandler(writeToStandardError);
}

} // namespace runner
