#pragma once

// What the child-process layer asks of the operating system; one implementation per OS.

class QProcess;

namespace platform {

struct ProcessSpec;

namespace native {

// Arranges, before the start, what the platform needs for `spec` (the child's own group).
void prepareStart(QProcess& process, const ProcessSpec& spec);
// The native error number of a start that failed at once, read right after it; `warnedExhaustion`
// tells that Qt warned of too many open files, where that is the only trace left.
int startFailureError(bool warnedExhaustion);
// The native error number of a broken pipe.
int brokenPipeError();

} // namespace native

} // namespace platform
