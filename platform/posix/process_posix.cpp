#include "platform/process.h"
#include "platform/process_native.h"

#include <QProcess>

#include <cerrno>
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace platform {

bool isDescriptorExhaustion(int errorNumber) {
    return errorNumber == EMFILE || errorNumber == ENFILE;
}

namespace native {

void prepareStart(QProcess& process, const ProcessSpec& spec) {
    if (!spec.forGroup)
        return;
    process.setChildProcessModifier([] {
        // Runs in the child between fork and exec: only async-signal-safe calls here. The child
        // leads a group of its own, which closing the holder ends, and dies with this program.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
}

int startFailureError(bool warnedExhaustion) {
    // Qt loses errno on the way out of a failed pipe or fork and keeps only its warning's text.
    return warnedExhaustion ? EMFILE : errno;
}

int brokenPipeError() {
    return EPIPE;
}

} // namespace native

namespace {

class PosixProcessGroup final : public ProcessGroup {
public:
    explicit PosixProcessGroup(pid_t group)
        : m_group(group) {}
    ~PosixProcessGroup() override { close(); }

    void close() override {
        if (m_closed)
            return;
        m_closed = true;
        ::kill(-m_group, SIGKILL);
    }

private:
    pid_t m_group;
    bool m_closed = false;
};

} // namespace

std::unique_ptr<ProcessGroup> ProcessGroup::adopt(ChildProcess& child) {
    auto pid = static_cast<pid_t>(child.pid());
    // The child made itself the leader of its own group before it ran its program.
    if (pid <= 0 || ::getpgid(pid) != pid)
        throw SystemError(errno ? errno : ESRCH, "child is not the leader of its own group");
    return std::make_unique<PosixProcessGroup>(pid);
}

} // namespace platform
