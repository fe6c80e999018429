#pragma once

// The desktop under soak: pelvaro-desktop-runner as a child process on a lasting data folder,
// its pairing codes read from standard output, its standard error kept in a log file, and the
// commands of --stdin-commands written to it.
#include <QCoroTask>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <string>

namespace soak {

class SoakDesktop {
public:
    struct Settings {
        QString program;
        QStringList arguments;
        QProcessEnvironment environment;
        // Standard error of every run is appended here.
        QString logFile;
    };

    explicit SoakDesktop(Settings settings);
    ~SoakDesktop();
    SoakDesktop(const SoakDesktop&) = delete;
    SoakDesktop& operator=(const SoakDesktop&) = delete;

    void start();
    bool isRunning() const;
    pid_t pid() const;
    // The next pairing code the runner shows; throws std::runtime_error when none comes in
    // time or the runner ends.
    QCoro::Task<std::string> nextCode(std::chrono::milliseconds timeout);
    // One line of --stdin-commands.
    void command(const std::string& line);
    // SIGTERM, then the exit code once it has ended; throws when it has not within `timeout`
    // (and kills it).
    QCoro::Task<int> stop(std::chrono::milliseconds timeout);

private:
    Settings m_settings;
    std::unique_ptr<QProcess> m_process;
};

} // namespace soak
