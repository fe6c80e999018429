#include "platform/process.h"
#include "platform/process_native.h"

#include <QProcess>

#include <windows.h>

namespace platform {

bool isDescriptorExhaustion(int errorNumber) {
    return errorNumber == ERROR_TOO_MANY_OPEN_FILES;
}

namespace native {

// The job object takes the child right after its start (ProcessGroup::adopt).
void prepareStart(QProcess&, const ProcessSpec&) {}

int descriptorExhaustionError() {
    return ERROR_TOO_MANY_OPEN_FILES;
}

int brokenPipeError() {
    return ERROR_BROKEN_PIPE;
}

} // namespace native

namespace {

class WindowsProcessGroup final : public ProcessGroup {
public:
    explicit WindowsProcessGroup(HANDLE job)
        : m_job(job) {}
    ~WindowsProcessGroup() override { close(); }

    // Closing the last handle of the job ends every process in it; the system closes it too when
    // this program ends, so the child never outlives it.
    void close() override {
        if (m_closed)
            return;
        m_closed = true;
        CloseHandle(m_job);
    }

private:
    HANDLE m_job;
    bool m_closed = false;
};

} // namespace

std::unique_ptr<ProcessGroup> ProcessGroup::adopt(ChildProcess& child) {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job)
        throw SystemError(int(GetLastError()), "could not create a job object");
    // Every process of the job ends when its last handle closes.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    const bool limited = SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                                 DWORD(sizeof limits)) != 0;
    HANDLE process = OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA, FALSE, DWORD(child.pid()));
    const bool assigned = process && limited && AssignProcessToJobObject(job, process) != 0;
    const DWORD error = GetLastError();
    if (process)
        CloseHandle(process);
    if (!assigned) {
        CloseHandle(job);
        throw SystemError(int(error), "could not place the process in its job object");
    }
    return std::make_unique<WindowsProcessGroup>(job);
}

} // namespace platform
