/*
 * Kills a writer process in the middle of its writes and lets the caller check what survived.
 * `runKillRounds` repeats `killOnce`, which reads acknowledgements from the child's output,
 * freezes the child at random moments until a write is seen under way, kills it and passes the
 * lines on. The duration of one write, measured in the first round, is shared by the later rounds.
 */
#include "testing/stored_writes/killed_writer.h"

#include "testing/test_main/await.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <thread>

namespace testing_stored {

namespace {

using namespace std::chrono_literals;

// Whether the process has come to a stop (its state in /proc is "T").
bool isStopped(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // The process name stands in parentheses and may itself hold spaces or ")", so the search runs
    // from the end: in "42 (a) b) T 1" the state is two places after the last ")".
    const qsizetype end = line.lastIndexOf(')');
    return end >= 0 && line.size() > end + 2 && line[end + 2] == 'T';
}

void takeLines(QProcess& writer, std::vector<QByteArray>& lines) {
    while (writer.canReadLine())
        lines.push_back(writer.readLine().trimmed());
}

// One round; gives whether the kill landed while `inside` held. `cycle` is measured in the
// first round.
bool killOnce(const KillRounds& rounds, int round, std::mt19937& random,
              std::chrono::microseconds& cycle) {
    QProcess writer;
    writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    writer.start(rounds.program, rounds.arguments(round));
    if (!writer.waitForStarted(30'000)) {
        ADD_FAILURE() << "the writer did not start: " << writer.errorString().toStdString();
        return false;
    }
    std::vector<QByteArray> lines;
    // A writer that exits also ends the wait, so its death does not cost the whole time limit; the
    // second count tells the two outcomes apart.
    const auto acknowledgedAtLeast = [&](std::size_t count) {
        return testing_support::waitFor([&] {
                   takeLines(writer, lines);
                   return lines.size() >= count || writer.state() == QProcess::NotRunning;
               }) &&
               lines.size() >= count;
    };
    if (!acknowledgedAtLeast(1)) {
        ADD_FAILURE() << "the writer acknowledged no write";
        return false;
    }
    if (cycle.count() == 0) {
        constexpr int measured = 3;
        const auto start = std::chrono::steady_clock::now();
        if (!acknowledgedAtLeast(1 + measured)) {
            ADD_FAILURE() << "the writer stopped acknowledging";
            return false;
        }
        // Three further writes in 6000 µs give a cycle of 2000 µs. The floor of 1 keeps a measured
        // cycle apart from 0, which means not measured yet.
        cycle = std::max(std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - start) /
                             measured,
                         std::chrono::microseconds(1));
    }
    std::uniform_int_distribution<long long> delay(0, cycle.count());
    const auto pid = static_cast<pid_t>(writer.processId());
    bool inside = false;
    for (int stop = 0; stop < rounds.stops && !inside; ++stop) {
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        if (!stopProcess(pid)) {
            ADD_FAILURE() << "the writer could not be stopped";
            return false;
        }
        // Looked at while the child stands still; otherwise the write could end between this look
        // and the kill. On a hit the child stays stopped, since SIGKILL ends a stopped process
        // too.
        inside = rounds.inside();
        if (!inside)
            ::kill(pid, SIGCONT);
    }
    writer.kill();
    // QProcess reports death by a signal as `CrashExit`; a normal exit means the child ended by
    // itself.
    if (!writer.waitForFinished(30'000) || writer.exitStatus() != QProcess::CrashExit) {
        ADD_FAILURE() << "the writer ended before it was killed";
        return false;
    }
    // Takes lines that arrived since the last read, so that `check` knows of each write
    // acknowledged before the kill.
    takeLines(writer, lines);
    rounds.check(round, lines);
    return inside;
}

} // namespace

bool stopProcess(qint64 pid) {
    const auto process = static_cast<pid_t>(pid);
    // `kill` returning 0 means just that the signal was sent, so the state is polled.
    return ::kill(process, SIGSTOP) == 0 &&
           testing_support::waitFor([&] { return isStopped(process); });
}

int runKillRounds(const KillRounds& rounds) {
    std::mt19937 random(rounds.seed);
    std::chrono::microseconds cycle{0};
    int killedInside = 0;
    for (int round = 0; round < rounds.rounds; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        killedInside += killOnce(rounds, round, random, cycle) ? 1 : 0;
        // Covers the whole test so far: a failure from before the rounds also ends them after the
        // first.
        if (::testing::Test::HasFailure())
            break;
    }
    return killedInside;
}

} // namespace testing_stored
