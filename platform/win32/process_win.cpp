#include "platform/process.h"
#include "platform/process_native.h"

#include <QProcess>

#include <windows.h>

#include <cstddef>
#include <cstring>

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

// The job's extended limit information: a block of 144 bytes whose 32-bit limit flags lie at
// byte offset 16, set to kill every process of the job when its last handle closes.
constexpr std::size_t limitBlockSize = 144;
constexpr std::size_t limitFlagsOffset = 16;
constexpr DWORD killOnJobClose = 0x2000;
constexpr auto extendedLimitInformation = static_cast<JOBOBJECTINFOCLASS>(9);
constexpr DWORD terminateAndSetQuota = 0x0101;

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
    unsigned char block[limitBlockSize] = {};
    const DWORD flags = killOnJobClose;
    std::memcpy(block + limitFlagsOffset, &flags, sizeof flags);
    const bool limited =
        SetInformationJobObject(job, extendedLimitInformation, block, DWORD(limitBlockSize)) != 0;
    HANDLE process = OpenProcess(terminateAndSetQuota, FALSE, DWORD(child.pid()));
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
