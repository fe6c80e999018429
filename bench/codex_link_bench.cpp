// Measures the Codex link against the fake Codex in echo mode, each figure next to the floor that
// the same transport allows: a plain line echo over the same kind of pipes.
#include "platform/async/shared_task.h"
#include "platform/async/timing.h"
#include "platform/json.h"
#include "testing/fake_codex/fake_codex_scenario.h"
#include "testing/test_main/await.h"
#include "tolvane/codex/process_codex_rpc.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

using namespace std::chrono_literals;
namespace json = platform::json;
namespace fake = testing_support::fake_codex;
using testing_support::await;
using testing_support::spinUntil;

namespace {

// Converts to double before dividing, so fractions survive: 1500 ms gives 1.5, where integer
// division would give 1.
double inSeconds(platform::Milliseconds elapsed) {
    return double(elapsed.count()) / 1000.0;
}

// A child that echoes its input (`cat`), read and written through the loop like Codex's pipes.
class EchoPipe {
public:
    EchoPipe() {
        m_process.setProgram(QStringLiteral("cat"));
        m_process.start();
        m_process.waitForStarted();
    }
    // Closing the write channel gives `cat` its end of input, which makes it exit; without that,
    // waitForFinished would sit out its timeout.
    ~EchoPipe() {
        m_process.closeWriteChannel();
        m_process.waitForFinished();
    }

    // Writes `lines` lines and waits until all came back.
    void roundTrip(QByteArrayView line, int lines) {
        for (int i = 0; i < lines; ++i)
            m_process.write(line.data(), line.size());
        // Counts bytes, not lines, because the pipe may hand the echo back in chunks that split or
        // join lines. The 62-byte small line sent 64 times is complete at 3968 bytes.
        const qsizetype expected = line.size() * lines;
        qsizetype received = 0;
        spinUntil(
            [&] {
                received += m_process.readAllStandardOutput().size();
                return received >= expected;
            },
            120s);
    }

private:
    QProcess m_process;
};

// Puts a whole batch of calls in flight before awaiting the first, and starts the next batch only
// once the slowest has answered. Batches are always full: 20,000 calls at 64 in flight make 313
// batches, and the line echo in main loops the same way, so both sides do equal work.
QCoro::Task<> calls(tolvane::codex::ProcessCodexRpc& codex, int total, int inFlight) {
    json::object params{{"n", 1}, {"text", "ping"}};
    for (int done = 0; done < total; done += inFlight) {
        std::vector<platform::Future<json::object>> batch;
        for (int i = 0; i < inFlight; ++i)
            batch.push_back(platform::share(codex.call("bench/echo", params)));
        for (auto& call : batch)
            co_await call;
    }
}

// The time of one call whose params are built beforehand; the result is dropped.
QCoro::Task<platform::Milliseconds> timedCall(tolvane::codex::ProcessCodexRpc& codex,
                                              json::object params) {
    // The by-value params were copied by the caller before the body runs, so copying a 32 MiB
    // object stays outside the measured time.
    platform::Stopwatch stopwatch;
    co_await codex.call("bench/echo", std::move(params));
    co_return stopwatch.elapsed();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir folder;
    QString scenario = fake::Scenario().echo().write(folder.path());
    QString codexPath = fake::installAs(folder.path());

    tolvane::codex::ProcessCodexRpcOptions options;
    options.timeout = 120s;
    options.environment =
        fake::clientEnvironment(codexPath, scenario, folder.path() + QStringLiteral("/none"));
    tolvane::codex::ProcessCodexRpc codex(folder.path(), options);
    await(codex.start(), 30s);

    const int total = 20'000;
    const QByteArray smallLine =
        QByteArrayLiteral(R"({"id":1,"method":"bench/echo","params":{"n":1,"text":"ping"}})") +
        '\n';
    std::printf("Codex link against the fake Codex (echo), %d calls each\n", total);
    for (int inFlight : {1, 64}) {
        platform::Stopwatch link;
        await(calls(codex, total, inFlight), 600s);
        double linkRate = total / inSeconds(link.elapsed());

        // Created ahead of its stopwatch so that starting the process doesn't count towards the
        // floor.
        EchoPipe pipe;
        platform::Stopwatch floor;
        for (int done = 0; done < total; done += inFlight)
            pipe.roundTrip(smallLine, inFlight);
        double floorRate = total / inSeconds(floor.elapsed());
        // Rates are divided floor by link, the times further down link by floor, so in both
        // reports a ratio above 1 means the link is slower than its floor.
        std::printf("  %2d in flight: %8.0f calls/s; line echo %8.0f lines/s; ratio %.2f\n",
                    inFlight, linkRate, floorRate, floorRate / linkRate);
    }

    // The 200 bytes held back leave room for the JSON around the text, keeping the whole message
    // just under 32 MiB.
    json::object large{{"p", std::string(32 * 1024 * 1024 - 200, 'x')}};
    const int rounds = 5;
    platform::Milliseconds linkTotal{0};
    for (int i = 0; i < rounds; ++i)
        linkTotal += await(timedCall(codex, large), 600s);
    double linkTime = inSeconds(linkTotal) / rounds;

    EchoPipe pipe;
    platform::Stopwatch floor;
    for (int i = 0; i < rounds; ++i) {
        // Encoding and parsing belong inside the timed loop, since the link has to do both as
        // well. The newline only ends the line for the pipe and is cut off again before parsing.
        std::string text = platform::dumpJson(large);
        text.push_back('\n');
        pipe.roundTrip(QByteArrayView(text.data(), qsizetype(text.size())), 1);
        platform::parseJson(std::string_view(text).substr(0, text.size() - 1));
    }
    double floorTime = inSeconds(floor.elapsed()) / rounds;
    std::printf("  32 MiB message: %.3f s round trip; JSON encode+decode and cat %.3f s; "
                "ratio %.2f\n",
                linkTime, floorTime, linkTime / floorTime);
    await(codex.close(), 30s);
    return 0;
}
