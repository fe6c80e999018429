#pragma once

namespace runner {

// Readies the process before anything else runs, for as long as it lives. Windows: attaches to
// the parent's console (or makes one under a debugger) so that logs reach it, and makes the thread
// a single-threaded COM apartment, which it leaves once when this goes. Elsewhere a program
// started from a terminal already has its streams.
class NativeProcess {
public:
    NativeProcess();
    ~NativeProcess();
    NativeProcess(const NativeProcess&) = delete;
    NativeProcess& operator=(const NativeProcess&) = delete;

private:
    bool m_inApartment = false;
};

} // namespace runner
