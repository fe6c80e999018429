/*
 * Runs the desktop as a child process, writes command lines to its standard input and reads codes
 * from its standard output. `start()` has to come before `nextCode()` and `command()`, which use
 * the process without checking for it; the other calls cope with there being none. The waits in
 * `nextCode()` and `stop()` poll every 100 ms and suspend in between, so the event loop can go on
 * serving the process.
 */
#include "bench/soak/soak_desktop.h"

#include "platform/async/timing.h"

#include <csignal>
#include <stdexcept>

using namespace std::chrono_literals;

namespace soak {

SoakDesktop::SoakDesktop(Settings settings)
    : m_settings(std::move(settings)) {}

SoakDesktop::~SoakDesktop() {
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(10000);
    }
}

void SoakDesktop::start() {
    m_process = std::make_unique<QProcess>();
    m_process->setProgram(m_settings.program);
    m_process->setArguments(m_settings.arguments);
    m_process->setProcessEnvironment(m_settings.environment);
    m_process->setStandardErrorFile(m_settings.logFile, QIODevice::Append);
    m_process->start();
    if (!m_process->waitForStarted(30000))
        throw std::runtime_error("the desktop runner did not start");
}

bool SoakDesktop::isRunning() const {
    return m_process && m_process->state() == QProcess::Running;
}

pid_t SoakDesktop::pid() const {
    return m_process ? pid_t(m_process->processId()) : 0;
}

QCoro::Task<std::string> SoakDesktop::nextCode(std::chrono::milliseconds timeout) {
    const platform::Stopwatch watch;
    // A complete line already buffered is returned even if the process has ended since; its state
    // matters only when there is no line to read.
    while (!m_process->canReadLine()) {
        if (!isRunning())
            throw std::runtime_error("the desktop runner ended before it showed a code");
        if (watch.elapsed() > timeout)
            throw std::runtime_error("the desktop runner showed no code in time");
        auto pause = platform::sleepFor(100ms);
        co_await std::move(pause);
    }
    co_return m_process->readLine().trimmed().toStdString();
}

void SoakDesktop::command(const std::string& line) {
    m_process->write(QByteArray::fromStdString(line + "\n"));
}

QCoro::Task<int> SoakDesktop::stop(std::chrono::milliseconds timeout) {
    if (!isRunning())
        co_return m_process ? m_process->exitCode() : -1;
    ::kill(pid(), SIGTERM);
    const platform::Stopwatch watch;
    while (m_process->state() != QProcess::NotRunning) {
        if (watch.elapsed() > timeout) {
            m_process->kill();
            m_process->waitForFinished(10000);
            throw std::runtime_error("the desktop runner did not stop on SIGTERM in time");
        }
        auto pause = platform::sleepFor(100ms);
        co_await std::move(pause);
    }
    // A child killed by the signal instead of exiting by itself counts as a crash, and gives -1.
    co_return m_process->exitStatus() == QProcess::NormalExit ? m_process->exitCode() : -1;
}

} // namespace soak
