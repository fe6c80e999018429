#include "platform/process.h"
#include "platform/process_native.h"

#include <QProcess>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>

namespace platform {

namespace {

// Qt reports a failed pipe or fork only in a warning with the system's text, and loses errno on
// the way; the warnings of one start are watched for that text.
QtMessageHandler forwardedHandler = nullptr;
bool startSawExhaustion = false;

void watchStartWarnings(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (text.contains(QStringLiteral("Too many open files"), Qt::CaseInsensitive))
        startSawExhaustion = true;
    if (forwardedHandler)
        forwardedHandler(type, context, text);
}

} // namespace

struct ChildProcess::Impl {
    QProcess* process = nullptr;
    ProcessHandlers handlers;
    Completion<int> exited;
    // Input bytes handed to the process so far, and how many of them reached the child; a
    // writer waits for the offset just past its own bytes.
    qint64 appended = 0;
    qint64 flushed = 0;
    // Waiters by the offset they wait for, each with its deadline; one timer serves them all.
    // A waiter's completion tells whether it was woken before its deadline.
    struct FlushWaiter {
        std::chrono::steady_clock::time_point deadline;
        Completion<bool> woken;
    };
    std::multimap<qint64, FlushWaiter> flushWaiters;
    std::unique_ptr<OneShotTimer> deadlineTimer;
    std::chrono::steady_clock::time_point armedFor;
    bool detached = false;
    bool released = false;
    bool gone = false; // the owner destroyed the process object

    bool canStillFlush() const { return !gone && process->state() == QProcess::Running; }

    // Wakes the writers whose bytes have all reached the child, and every writer once nothing
    // can be written any more; each then compares its offset with `flushed`.
    void settleFlushes() {
        auto reached = canStillFlush() ? flushWaiters.upper_bound(flushed) : flushWaiters.end();
        for (auto waiter = flushWaiters.begin(); waiter != reached; ++waiter)
            waiter->second.woken.complete(true);
        flushWaiters.erase(flushWaiters.begin(), reached);
        armDeadline();
    }

    // Gives true when the bytes up to `offset` were flushed or can never be, false at `limit`.
    Future<bool> flushedUpTo(qint64 offset, Milliseconds limit) {
        FlushWaiter waiter{std::chrono::steady_clock::now() + limit, {}};
        Future<bool> woken = waiter.woken.future();
        flushWaiters.emplace(offset, std::move(waiter));
        armDeadline();
        return woken;
    }

    void expireWaiters() {
        deadlineTimer.reset(); // fired: a new one is armed below when waiters remain
        const auto now = std::chrono::steady_clock::now();
        for (auto waiter = flushWaiters.begin(); waiter != flushWaiters.end();) {
            if (waiter->second.deadline <= now) {
                waiter->second.woken.complete(false);
                waiter = flushWaiters.erase(waiter);
            } else {
                ++waiter;
            }
        }
        armDeadline();
    }

    // Keeps the timer on the earliest deadline; a timer already there is left running.
    void armDeadline() {
        if (flushWaiters.empty()) {
            deadlineTimer.reset();
            return;
        }
        auto earliest = flushWaiters.begin()->second.deadline;
        for (const auto& [offset, waiter] : flushWaiters)
            earliest = std::min(earliest, waiter.deadline);
        if (deadlineTimer && earliest == armedFor)
            return;
        armedFor = earliest;
        deadlineTimer.reset();
        const auto wait =
            std::chrono::ceil<Milliseconds>(earliest - std::chrono::steady_clock::now());
        deadlineTimer = std::make_unique<OneShotTimer>(std::max(wait, Milliseconds(0)),
                                                       [this] { expireWaiters(); });
    }
};

ChildProcess::ChildProcess()
    : m_impl(std::make_shared<Impl>()) {}

ChildProcess::~ChildProcess() {
    detach();
    m_impl->gone = true;
    m_impl->settleFlushes();
    m_impl->exited.complete(-1);
    QProcess* process = m_impl->process;
    process->disconnect();
    if (process->state() == QProcess::NotRunning) {
        delete process;
        return;
    }
    // Deleting a running QProcess blocks until it ends: kill it and let it go when it has.
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    if (!m_impl->released)
        process->kill();
}

QCoro::Task<std::unique_ptr<ChildProcess>> ChildProcess::start(ProcessSpec spec,
                                                               ProcessHandlers handlers) {
    std::unique_ptr<ChildProcess> child(new ChildProcess);
    Impl* impl = child->m_impl.get();
    impl->handlers = std::move(handlers);
    auto* process = new QProcess;
    impl->process = process;
    process->setProgram(spec.program);
    process->setArguments(spec.arguments);
    process->setProcessEnvironment(spec.environment);
    if (spec.workingDirectory)
        process->setWorkingDirectory(*spec.workingDirectory);
    native::prepareStart(*process, spec);

    QObject::connect(process, &QProcess::readyReadStandardOutput, process, [impl] {
        QByteArray bytes = impl->process->readAllStandardOutput();
        if (!impl->detached && !bytes.isEmpty() && impl->handlers.onOutput)
            impl->handlers.onOutput(bytes);
    });
    QObject::connect(process, &QProcess::readyReadStandardError, process, [impl] {
        QByteArray bytes = impl->process->readAllStandardError();
        if (!impl->detached && !bytes.isEmpty() && impl->handlers.onErrorOutput)
            impl->handlers.onErrorOutput(bytes);
    });
    QObject::connect(process, &QProcess::readChannelFinished, process, [impl] {
        if (!impl->detached && impl->handlers.onOutputEnd)
            impl->handlers.onOutputEnd();
    });
    QObject::connect(process, &QProcess::bytesWritten, process, [impl](qint64 bytes) {
        impl->flushed += bytes;
        impl->settleFlushes();
    });
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [impl](QProcess::ProcessError error) {
                         if (error == QProcess::ReadError || error == QProcess::WriteError) {
                             impl->settleFlushes();
                             if (!impl->detached && impl->handlers.onFailure)
                                 impl->handlers.onFailure(impl->process->errorString());
                         }
                     });
    QObject::connect(process, &QProcess::finished, process,
                     [impl](int code, QProcess::ExitStatus status) {
                         int exitCode = status == QProcess::CrashExit ? -1 : code;
                         impl->settleFlushes();
                         impl->exited.complete(exitCode);
                         if (!impl->detached && impl->handlers.onExit)
                             impl->handlers.onExit(exitCode);
                     });

    Completion<void> started;
    QObject::connect(process, &QProcess::started, process,
                     [started]() mutable { started.complete(); });
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [started](QProcess::ProcessError error) mutable {
                         if (error == QProcess::FailedToStart)
                             started.complete();
                     });
    errno = 0;
    startSawExhaustion = false;
    forwardedHandler = qInstallMessageHandler(watchStartWarnings);
    process->start(QIODevice::ReadWrite);
    int startErrno = native::startFailureError(startSawExhaustion);
    qInstallMessageHandler(forwardedHandler);
    // Pipe and fork failures end the start at once; the outcome of exec arrives through the loop.
    if (process->state() == QProcess::Starting) {
        co_await started.future();
        startErrno = 0;
    }
    if (process->state() != QProcess::Running) {
        QString reason = process->errorString();
        impl->detached = true;
        throw ProcessStartError(startErrno, reason.toStdString());
    }
    co_return child;
}

qint64 ChildProcess::pid() const {
    return m_impl->process->processId();
}

bool ChildProcess::running() const {
    return m_impl->process->state() != QProcess::NotRunning;
}

Future<int> ChildProcess::exitCode() const {
    return m_impl->exited.future();
}

QCoro::Task<> ChildProcess::write(QByteArrayView bytes, Milliseconds flushLimit) {
    std::shared_ptr<Impl> impl = m_impl;
    if (impl->process->state() != QProcess::Running)
        throw SystemError(native::brokenPipeError(), "process is not running");
    if (impl->process->write(bytes.data(), bytes.size()) != bytes.size())
        throw SystemError(native::brokenPipeError(), impl->process->errorString().toStdString());
    // Appended at once, so writes reach the child in call order while their flushes overlap.
    impl->appended += bytes.size();
    const qint64 target = impl->appended;
    if (impl->flushed >= target)
        co_return;
    const bool inTime = co_await impl->flushedUpTo(target, flushLimit);
    if (!inTime)
        throw ProcessWriteTimeout();
    if (impl->gone || impl->flushed < target)
        throw SystemError(native::brokenPipeError(), "process ended before its input was read");
}

QCoro::Task<bool> ChildProcess::closeInput(Milliseconds limit) {
    std::shared_ptr<Impl> impl = m_impl;
    if (impl->process->state() != QProcess::Running)
        co_return false;
    impl->process->closeWriteChannel();
    const qint64 target = impl->appended;
    if (impl->flushed >= target)
        co_return true;
    const bool inTime = co_await impl->flushedUpTo(target, limit);
    co_return inTime && !impl->gone && impl->flushed >= target;
}

QCoro::Task<bool> ChildProcess::waitForExit(Milliseconds limit) {
    Future<int> exited = m_impl->exited.future();
    if (exited.isDone())
        co_return true;
    Completion<void> woken;
    exited.whenDone([woken]() mutable { woken.complete(); });
    const bool timedOut = co_await sleepFor(limit, woken.future());
    co_return !timedOut;
}

void ChildProcess::kill() {
    if (m_impl->process->state() != QProcess::NotRunning)
        m_impl->process->kill();
}

void ChildProcess::terminate() {
    if (m_impl->process->state() != QProcess::NotRunning)
        m_impl->process->terminate();
}

void ChildProcess::detach() {
    m_impl->detached = true;
}

void ChildProcess::release() {
    detach();
    m_impl->released = true;
}

} // namespace platform
