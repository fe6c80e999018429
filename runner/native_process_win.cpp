#include "runner/native_process.h"

#include <windows.h>

#include <objbase.h>

#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <io.h>

namespace runner {

namespace {

// A GUI program has no standard streams; a console it gained gets them, while a stream the
// parent redirected stays where it points.
void reopenOnConsole(FILE* stream) {
    if (_fileno(stream) >= 0)
        return;
    if (!std::freopen("CONOUT$", "w", stream))
        return;
    std::setvbuf(stream, nullptr, _IONBF, 0);
}

QtMessageHandler previousHandler = nullptr;

// Qt's own handler leaves a redirected standard error empty under Wine, even when told to log
// there; the program's log is written there itself wherever the stream leads somewhere.
void logToStandardError(QtMsgType type, const QMessageLogContext& context, const QString& text) {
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

NativeProcess::NativeProcess() {
    const bool console =
        ::AttachConsole(ATTACH_PARENT_PROCESS) || (::IsDebuggerPresent() && ::AllocConsole());
    if (console) {
        reopenOnConsole(stdout);
        reopenOnConsole(stderr);
    }
    previousHandler = qInstallMessageHandler(logToStandardError);
    // The shell's dialogs and notifications want a single-threaded apartment. An apartment the
    // thread already had (S_FALSE) still counts this start; one of another kind does not.
    m_inApartment = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
}

NativeProcess::~NativeProcess() {
    if (m_inApartment)
        ::CoUninitialize();
}

} // namespace runner
