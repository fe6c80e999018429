#pragma once

#include "platform/async/completion.h"
#include "platform/async/timing.h"
#include "platform/errors.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCoroTask>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QProcess;

namespace platform {

struct ProcessSpec {
    QString program;
    QStringList arguments;
    std::optional<QString> workingDirectory;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Start the child so that a ProcessGroup can adopt it: on POSIX it leads a process group of
    // its own and dies with this program; on Windows it starts suspended and runs only once
    // adopt has put it in its job object. A child started so must be adopted or ended.
    bool forGroup = false;
};

// What a child reports. Each handler runs on the loop; none runs after `detach`.
struct ProcessHandlers {
    std::function<void(const QByteArray&)> onOutput;
    std::function<void(const QByteArray&)> onErrorOutput;
    std::function<void()> onOutputEnd;
    std::function<void(const QString&)> onFailure; // a read or write error after the start
    std::function<void(int exitCode)> onExit;
};

// The start of a child failed; `errorNumber` is the native error when the platform gave one.
class ProcessStartError : public SystemError {
    using SystemError::SystemError;
};

// A child process with its three standard streams piped. Destroying it kills the child.
class ChildProcess {
public:
    // Done once the child runs. Fails with ProcessStartError.
    static QCoro::Task<std::unique_ptr<ChildProcess>> start(ProcessSpec spec,
                                                            ProcessHandlers handlers);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    qint64 pid() const;

    // Appends `bytes` to standard input at once (they are copied before the call returns, so
    // successive writes keep their order) and waits until they have reached the child. Fails
    // with ProcessWriteTimeout after `flushLimit`, or SystemError when the pipe broke.
    QCoro::Task<> write(QByteArrayView bytes, Milliseconds flushLimit);

    // Closes standard input once what was written has been flushed, waiting at most `limit`.
    // Gives false when that did not happen in time or the process is gone.
    QCoro::Task<bool> closeInput(Milliseconds limit);

    // Waits for the exit at most `limit`; gives false on time-out.
    QCoro::Task<bool> waitForExit(Milliseconds limit);

    // Completes with the exit code; a crash counts as exit code -1.
    Future<int> exitCode() const;
    bool running() const;

    void kill();
    void terminate();

    // Stops every handler; the process itself goes on.
    void detach();

    // Lets the child outlive this object and this program: handlers stop and destroying the
    // object no longer kills it (a child started `forGroup` still dies with this program).
    void release();

private:
    ChildProcess();
    struct Impl;
    // Shared with waits in flight, which may outlive this object.
    std::shared_ptr<Impl> m_impl;
};

class ProcessWriteTimeout : public std::runtime_error {
public:
    ProcessWriteTimeout()
        : std::runtime_error("write not flushed in time") {}
};

// Holds a child so that it and everything it starts end when the holder is closed or this
// program ends: a kill-on-close job object on Windows, the child's own process group with a
// parent-death signal on POSIX.
class ProcessGroup {
public:
    // Places a child started with `ProcessSpec::forGroup`. Throws SystemError on failure; the
    // child then stays outside any group (on Windows still suspended) and the caller must end it.
    static std::unique_ptr<ProcessGroup> adopt(ChildProcess& child);
    virtual ~ProcessGroup() = default;

    // Ends every process of the group, once.
    virtual void close() = 0;
};

} // namespace platform
