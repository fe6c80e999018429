#pragma once

// What the child-process layer asks of the operating system; one implementation per OS.

class QProcess;

namespace platform {

struct ProcessSpec;

namespace native {

// Arranges, before the start, what the platform needs for `spec` (the child's own group).
void prepareStart(QProcess& process, const ProcessSpec& spec);
// The native error numbers of "too many open files" and of a broken pipe.
int descriptorExhaustionError();
int brokenPipeError();

} // namespace native

} // namespace platform
