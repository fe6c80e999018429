#pragma once

// What the benchmarks share: the process's own CPU time and resident memory, the line queue the
// phone link benchmark's command channel reads, and the figures of a latency sample.
#include "platform/async/completion.h"
#include "platform/async/timing.h"

#include <QByteArray>
#include <QCoroTask>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace phone_link {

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

// This process's resident memory now, in KiB; -1 when the system does not say.
inline long residentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').front().toLong();
    }
    return -1;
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

} // namespace phone_link
