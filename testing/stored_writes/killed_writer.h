#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace testing_stored {

// Rounds of a writer child killed with SIGKILL inside its writes. The child writes through the
// real code again and again and prints one line for each write once the code reported it done;
// each round starts it, lets it acknowledge a write, then stops it at random moments until
// `inside` sees a write under way on disk (or after a few stops), and kills it there. A random
// kill alone may never land inside a short write on a fast or busy machine; the stops spread
// over one write's measured duration find one wherever it lies.
struct KillRounds {
    QString program;
    // The child's arguments in a round (from 0).
    std::function<QStringList(int round)> arguments;
    // Whether a write is under way: what it leaves while it runs is on disk.
    std::function<bool()> inside;
    // After each kill, the lines the child printed in that round (never empty). Checks with
    // EXPECT/ASSERT; an ASSERT failure ends the rounds.
    std::function<void(int round, const std::vector<QByteArray>& acknowledged)> check;
    int rounds = 30;
    std::uint32_t seed = 20261217;
    int stops = 40;
};

// Runs the rounds; gives how many kills landed while `inside` held.
int runKillRounds(const KillRounds& rounds);

// Stops the process `pid` (SIGSTOP) and waits until it has come to a stop; whether it did.
bool stopProcess(qint64 pid);

} // namespace testing_stored
