/*
 * Ties a process's life to a job handle and starts processes created suspended. The process should
 * join the job before it is resumed, so that whatever it starts belongs to the job too.
 */
#include "platform/win32/job_object.h"

#include "platform/errors.h"

#include <tlhelp32.h>

namespace platform::win32 {

UniqueHandle attachToKillOnCloseJob(DWORD processId) {
    UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job)
        throw SystemError(int(::GetLastError()), "could not create a job object");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // Set before the process joins, so a failure here closes a job that is still empty and ends
    // nothing.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                   DWORD(sizeof limits)))
        throw SystemError(int(::GetLastError()), "could not limit the job object");
    // Joining a job needs exactly these two rights. This handle closes on return; the job handle
    // alone carries the lifetime.
    const UniqueHandle process(
        ::OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA, FALSE, processId));
    if (!process || !::AssignProcessToJobObject(job.get(), process.get()))
        throw SystemError(int(::GetLastError()), "could not place the process in its job object");
    return job;
}

void resumeProcess(DWORD processId) {
    // A thread snapshot covers the whole system whatever process id is passed, hence the owner
    // check in the loop.
    const UniqueHandle threads = ownHandle(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!threads)
        throw SystemError(int(::GetLastError()), "could not list the process's threads");
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    bool resumed = false;
    // Stands as the reported error when no thread of the process is found.
    DWORD error = ERROR_INVALID_PARAMETER;
    for (BOOL more = ::Thread32First(threads.get(), &entry); more;
         more = ::Thread32Next(threads.get(), &entry)) {
        if (entry.th32OwnerProcessID != processId)
            continue;
        const UniqueHandle thread(::OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
        if (thread && ::ResumeThread(thread.get()) != DWORD(-1))
            resumed = true;
        else
            error = ::GetLastError();
    }
    if (!resumed)
        throw SystemError(int(error), "could not resume the process");
}

} // namespace platform::win32
