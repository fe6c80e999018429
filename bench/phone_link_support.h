#pragma once

// What the benchmarks share: the process's own CPU time and resident memory, the figures of a
// latency sample, and the line channel between a benchmark and the child process that runs its
// relay stand-in and phones (the parent's ChildProcess, the child's CommandInput and runChild).
#include "platform/async/completion.h"
#include "platform/async/timing.h"
#include "platform/json.h"
#include "platform/random.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sodium.h>

#include <sys/resource.h>
#include <unistd.h>

namespace phone_link {

// One box key as a phone and the desktop share it, for the floors: seals bytes under a fresh
// nonce and opens them again, as the two ends do.
class FloorBox {
public:
    FloorBox() {
        unsigned char publicKey[crypto_box_PUBLICKEYBYTES];
        unsigned char secretKey[crypto_box_SECRETKEYBYTES];
        crypto_box_keypair(publicKey, secretKey);
        const int made = crypto_box_beforenm(m_key, publicKey, secretKey);
        sodium_memzero(secretKey, sizeof secretKey);
        if (made != 0)
            throw std::runtime_error("no box key");
    }

    // `opened` holds the `size` bytes again afterwards; `sealed` and `opened` must have room.
    void sealAndOpen(const char* data, std::size_t size, std::string& sealed,
                     std::string& opened) const {
        const std::string nonce = platform::randomBytes(crypto_box_NONCEBYTES);
        const auto* n = reinterpret_cast<const unsigned char*>(nonce.data());
        auto* box = reinterpret_cast<unsigned char*>(sealed.data());
        crypto_box_easy_afternm(box, reinterpret_cast<const unsigned char*>(data), size, n, m_key);
        if (crypto_box_open_easy_afternm(reinterpret_cast<unsigned char*>(opened.data()), box,
                                         size + crypto_box_MACBYTES, n, m_key) != 0)
            throw std::runtime_error("the floor's box does not open");
    }

private:
    unsigned char m_key[crypto_box_BEFORENMBYTES];
};

// User and kernel CPU time this process has used so far, in microseconds.
struct CpuTime {
    double user = 0;
    double system = 0;

    double total() const { return user + system; }
    CpuTime operator-(const CpuTime& earlier) const {
        return {user - earlier.user, system - earlier.system};
    }
};

inline CpuTime processCpuTime() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0)
        throw std::runtime_error("getrusage failed");
    auto micros = [](const timeval& time) {
        return double(time.tv_sec) * 1e6 + double(time.tv_usec);
    };
    return {micros(usage.ru_utime), micros(usage.ru_stime)};
}

// A figure in KiB of this process's status ("VmRSS:", "VmHWM:"); -1 when the system does not
// say.
inline long statusKiB(const QByteArray& field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').front().toLong();
    }
    return -1;
}

// This process's resident memory now, in KiB; -1 when the system does not say.
inline long residentKiB() {
    return statusKiB("VmRSS:");
}

// The peak resident memory since the last reset, in KiB; -1 when the system does not say.
inline long peakResidentKiB() {
    return statusKiB("VmHWM:");
}

// Sets the peak back to the memory resident now; false when the system does not allow it.
inline bool resetPeakResident() {
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

// The value at quantile `q` (0 to 1) of a sample, nearest rank; 0 for an empty sample.
inline double quantile(std::vector<double> values, double q) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(q * double(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// Lines of a byte stream (the other process's standard output or input), awaited one at a time.
class LineQueue {
public:
    // Splits what arrived into lines; a line never exceeds `maxLine` bytes (the stream is ours,
    // but a runaway writer must not grow the buffer without end).
    void append(const QByteArray& bytes) {
        m_partial += bytes;
        qsizetype end;
        while ((end = m_partial.indexOf('\n')) >= 0) {
            m_lines.push_back(m_partial.left(end).toStdString());
            m_partial.remove(0, end + 1);
        }
        if (m_partial.size() > maxLine) {
            m_partial.clear();
            m_failure = "line too long on the command channel";
            m_closed = true;
        }
        m_wake.complete();
    }

    void close() {
        m_closed = true;
        m_wake.complete();
    }

    // The next line; throws when the stream ended or nothing came within `timeout`.
    QCoro::Task<std::string> next(std::chrono::milliseconds timeout) {
        const platform::Stopwatch watch;
        while (m_lines.empty()) {
            if (m_closed)
                fail(m_failure.empty() ? "command channel closed" : m_failure);
            const auto left = timeout - watch.elapsed();
            if (left.count() <= 0)
                fail("no line on the command channel in time");
            if (m_wake.isDone())
                m_wake = platform::Completion<void>();
            auto wake = m_wake.future();
            co_await platform::sleepFor(left, wake);
        }
        std::string line = std::move(m_lines.front());
        m_lines.pop_front();
        co_return line;
    }

private:
    static constexpr qsizetype maxLine = 1 << 20;

    [[noreturn]] static void fail(const std::string& why) { throw std::runtime_error(why); }

    QByteArray m_partial;
    std::deque<std::string> m_lines;
    platform::Completion<void> m_wake;
    std::string m_failure;
    bool m_closed = false;
};

// The child process and its lines; every answer is awaited with a deadline.
class ChildProcess {
public:
    explicit ChildProcess(const QString& program, QStringList arguments = {})
        : m_name(QFileInfo(program).fileName().toStdString()) {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process,
                         [this] { m_lines.append(m_process.readAllStandardOutput()); });
        QObject::connect(&m_process, &QProcess::finished, &m_process, [this] {
            m_lines.close();
            m_finished.complete();
        });
        QObject::connect(&m_process, &QProcess::errorOccurred, &m_process,
                         [this](QProcess::ProcessError) { m_lines.close(); });
        m_process.start(program, arguments);
    }

    ~ChildProcess() {
        QObject::disconnect(&m_process, nullptr, nullptr, nullptr);
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void send(const std::string& line) { m_process.write(QByteArray::fromStdString(line + "\n")); }

    // The next line, which must start with `first`; an "error" line from the child fails here.
    QCoro::Task<std::string> expect(std::string first, std::chrono::milliseconds timeout) {
        auto reading = m_lines.next(timeout);
        std::string line = co_await std::move(reading);
        if (line.rfind("error ", 0) == 0)
            throw std::runtime_error(m_name + ": " + line.substr(6));
        if (line.rfind(first, 0) != 0)
            throw std::runtime_error(m_name + " said \"" + line + "\", not " + first);
        co_return line;
    }

    // Asks for "quit" and waits for the child to end; one that does not is killed on
    // destruction.
    QCoro::Task<void> quit() {
        send("quit");
        auto ending = awaitFuture(m_finished.future());
        const std::string name = m_name;
        auto stuck = [name] { return std::runtime_error(name + " did not quit"); };
        co_await platform::withTimeout(std::move(ending), std::chrono::seconds(10), stuck);
    }

private:
    static QCoro::Task<void> awaitFuture(platform::Future<void> future) { co_await future; }

    std::string m_name;
    QProcess m_process;
    LineQueue m_lines;
    platform::Completion<void> m_finished;
};

// The child's side: the commands its standard input brings, as lines of `commands`, which closes
// when the input ends.
class CommandInput {
public:
    explicit CommandInput(LineQueue& commands)
        : m_commands(commands)
        , m_input(STDIN_FILENO, QSocketNotifier::Read) {
        QObject::connect(&m_input, &QSocketNotifier::activated, &m_input, [this] {
            char buffer[4096];
            const auto count = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (count <= 0) {
                m_input.setEnabled(false);
                m_commands.close();
                return;
            }
            m_commands.append(QByteArray(buffer, qsizetype(count)));
        });
    }

private:
    LineQueue& m_commands;
    QSocketNotifier m_input;
};

// One line of the child's answer on its standard output, flushed at once: the parent awaits it.
inline void say(const std::string& line) {
    std::cout << line << std::endl;
}

// The child's main: `relay` (the stand-in, not yet listening) listens on loopback, the child says
// "port P", then reads commands until "quit": each other line goes to `handle(&relay, &commands,
// line)` on the event loop, and a failure there is answered "error WHY" while the child goes on.
// A silence longer than `commandTimeout` ends the child with 1. `name` starts what goes to the
// standard error.
template <class Relay, class Handle>
int runChild(QCoreApplication& app, const char* name, Relay& relay, Handle handle,
             std::chrono::milliseconds commandTimeout) {
    try {
        relay.listen();
    } catch (const std::exception& error) {
        std::cerr << name << ": " << error.what() << '\n';
        return 1;
    }

    LineQueue commands;
    CommandInput input(commands);
    say("port " + std::to_string(relay.port()));

    auto serve = [&]() -> QCoro::Task<int> {
        for (;;) {
            std::string line;
            try {
                auto reading = commands.next(commandTimeout);
                line = co_await std::move(reading);
            } catch (const std::exception& error) {
                std::cerr << name << ": " << error.what() << '\n';
                co_return 1;
            }
            if (line == "quit")
                co_return 0;
            try {
                auto handling = handle(&relay, &commands, line);
                co_await std::move(handling);
            } catch (const std::exception& error) {
                say(std::string("error ") + error.what());
            }
        }
    };
    QTimer::singleShot(0, &app, [&] {
        [](decltype(serve)& serving) -> QCoro::Task<void> {
            auto running = serving();
            const int code = co_await std::move(running);
            QCoreApplication::exit(code);
        }(serve);
    });
    return app.exec();
}

// A page of `count` project folders below `root` (made here) as the fake Codex's catalog names
// them, so that the registry holds them and the project list is answered from memory.
inline platform::json::object projectCatalog(const QString& root, int count) {
    platform::json::array data;
    for (int i = 0; i < count; ++i) {
        const QString folder = root + QStringLiteral("/workspace-%1").arg(i + 1);
        QDir().mkpath(folder);
        platform::json::object entry;
        entry["name"] = "Bench project " + std::to_string(i + 1);
        entry["roots"] =
            platform::json::array{platform::json::object{{"path", folder.toStdString()}}};
        data.emplace_back(std::move(entry));
    }
    platform::json::object page;
    page["data"] = std::move(data);
    page["nextCursor"] = nullptr;
    return page;
}

} // namespace phone_link
