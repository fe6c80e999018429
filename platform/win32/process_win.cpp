#include "platform/process.h"
#include "platform/process_native.h"
#include "platform/win32/job_object.h"

#include <QProcess>

#include <windows.h>

#include <utility>

namespace platform {

namespace native {

void prepareStart(QProcess& process, const ProcessSpec& spec) {
    if (!spec.forGroup)
        return;
    // The child runs only once it is in its job (ProcessGroup::adopt), so that nothing it starts
    // can leave the job first.
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* arguments) { arguments->flags |= CREATE_SUSPENDED; });
}

} // namespace native

namespace {

class WindowsProcessGroup final : public ProcessGroup {
public:
    explicit WindowsProcessGroup(win32::UniqueHandle job)
        : m_job(std::move(job)) {}
    ~WindowsProcessGroup() override { close(); }

    // Closing the last handle of the job ends every process in it; the system closes it too when
    // this program ends, so the child never outlives it.
    void close() override { m_job.reset(); }

private:
    win32::UniqueHandle m_job;
};

} // namespace

std::unique_ptr<ProcessGroup> ProcessGroup::adopt(ChildProcess& child) {
    const auto processId = DWORD(child.pid());
    auto group = std::make_unique<WindowsProcessGroup>(win32::attachToKillOnCloseJob(processId));
    // Should the resume fail, the group's end takes the suspended child with it.
    win32::resumeProcess(processId);
    return group;
}

} // namespace platform
