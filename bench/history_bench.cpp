// Measures the history reads of the session service on a thread of 5,000 items served by the fake
// Codex: whole-thread read, one timeline window and one history page, next to one plain
// thread/read of the same thread and to one small round trip of the link.
#include "platform/async/shared_task.h"
#include "platform/async/timing.h"
#include "platform/json.h"
#include "testing/fake_codex/fake_codex_scenario.h"
#include "testing/session_fakes/agent_record.h"
#include "testing/session_fakes/session_fakes.h"
#include "testing/test_main/await.h"
#include "tolvane/codex/process_codex_rpc.h"
#include "tolvane/session/history_reader.h"
#include "tolvane/session/session_service.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

namespace json = platform::json;
namespace fake = testing_support::fake_codex;
using namespace std::chrono_literals;
using testing_support::await;

namespace {

constexpr int turns = 50;
constexpr int itemsPerTurn = 100;
const std::string threadId = "thread-bench";

// Lines the fake has read so far: each is one call (or the handshake).
int recordedCalls(const QString& record) {
    // An unopenable record, for instance before the fake has created it, counts as 0 calls, so the
    // first baseline is still usable.
    QFile file(record);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return int(file.readAll().count('\n'));
}

struct Figure {
    // Holds microseconds, despite the name: measure() stores the raw microsecond count and the
    // printing divides by 1000, so 2500 here prints as 2.5 ms.
    double ms;
    int calls;
};

// Runs `work` to its end and pairs its time with the number of lines the record grew by. The
// record is read before the stopwatch starts and again after the time is taken, so reading the
// file stays out of the figure. `work` must await what it starts, or its calls would land in the
// next measurement.
template <typename Work> Figure measure(const QString& record, Work work) {
    const int before = recordedCalls(record);
    platform::Stopwatch stopwatch;
    work();
    const double ms =
        double(std::chrono::duration_cast<std::chrono::microseconds>(stopwatch.elapsed()).count());
    return {ms, recordedCalls(record) - before};
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Declared before the client and the service, so it is destroyed after them: the scenario, the
    // fake and the record stay on disk while those still run.
    QTemporaryDir folder;
    const QString record = folder.filePath(QStringLiteral("received.jsonl"));
    fake::Scenario scenario;
    scenario.record(record);
    scenario.set("thread", json::object{{"id", threadId},
                                        {"cwd", folder.path().toStdString()},
                                        {"turns", turns},
                                        {"itemsPerTurn", itemsPerTurn},
                                        {"textBytes", 200}});
    const QString scenarioPath = scenario.write(folder.path());
    const QString codexPath = fake::installAs(folder.path());

    tolvane::codex::ProcessCodexRpcOptions options;
    options.timeout = 120s;
    options.environment =
        fake::clientEnvironment(codexPath, scenarioPath, folder.path() + QStringLiteral("/none"));
    // The service and the direct calls below share this one client, so all figures come from the
    // same link and are counted in the same record.
    auto codex = std::make_shared<tolvane::codex::ProcessCodexRpc>(folder.path(), options);
    QTemporaryDir data;
    tolvane::session::SessionService service(
        data.path(), {}, std::make_shared<testing_support::FakeLegacyOwnerVerifier>(),
        std::make_shared<testing_support::FakeActivitySource>(), codex,
        [](QString) -> std::unique_ptr<tolvane::codex::CodexRpc> { return nullptr; });
    await(service.start(), 60s);
    // Ties the agent to the bench's thread directly in the store, so that the timeline request can
    // reach the thread through the agent's id.
    service.store().agents().insertOrAssign(
        "agent-bench",
        testing_support::agentRecord("agent-bench", threadId, folder.path().toStdString()));
    await(codex->start(), 60s);

    const int smallCalls = 500;
    Figure small = measure(record, [&] {
        for (int i = 0; i < smallCalls; ++i)
            await(codex->call("bench/ping"), 60s);
    });
    // Needs no unit conversion: 50,000 us over 500 calls gives 100 us.
    const double roundTripUs = small.ms / smallCalls;

    const json::object fullRead{{"threadId", threadId}, {"includeTurns", true}};
    Figure plain = measure(record, [&] { await(codex->call("thread/read", fullRead), 60s); });
    Figure whole =
        measure(record, [&] { await(service.history().readNativeThread(threadId), 600s); });
    // Both reads are created before either is awaited, so they can overlap; awaiting the first
    // before creating the second would measure two reads in a row. Comparing the calls with those
    // of the single read shows how much work the two have in common.
    Figure shared = measure(record, [&] {
        auto first = platform::share(service.history().readNativeThread(threadId));
        auto second = platform::share(service.history().readNativeThread(threadId));
        await(first, 600s);
        await(second, 600s);
    });
    Figure window = measure(record, [&] {
        await(service.handle("fetch_agent_timeline_request", {{"agentId", "agent-bench"}}, "bench"),
              600s);
    });
    // A thread id that an unarchived agent owns names that agent: archive it to read pages.
    service.store().agents().at("agent-bench")["archivedAt"] = "2026-12-02T00:00:00.000Z";
    Figure page = measure(record, [&] {
        await(service.handle("fetch_agent_request",
                             {{"agentId", "codex-local:" + threadId},
                              {"includeTurns", true},
                              {"historyPage", true}},
                             "bench"),
              600s);
    });
    await(service.close(), 60s);

    const int items = turns * itemsPerTurn;
    std::printf("History of a thread of %d items in %d turns, served by the fake Codex\n", items,
                turns);
    std::printf("  small round trip of the link: %.1f us\n", roundTripUs);
    std::printf("  plain thread/read:   %9.1f ms, %5d calls\n", plain.ms / 1000, plain.calls);
    // The ratio divides microseconds by microseconds: 30,000 against a plain read of 10,000 prints
    // 30.0 ms and 3.0 x.
    auto row = [&](const char* name, const Figure& figure) {
        std::printf("  %-20s %9.1f ms, %5d calls, %.1f x a plain read\n", name, figure.ms / 1000,
                    figure.calls, figure.ms / plain.ms);
    };
    row("whole-thread read:", whole);
    row("two readers at once:", shared);
    row("timeline window:", window);
    row("history page:", page);
    // The divisor is the calls recorded during the whole read, not `items`: 600,000 us over 5,000
    // calls gives 120.0 us, which is 1.20 x a round trip of 100 us.
    std::printf("  per listed item: %.1f us, %.2f x one small round trip\n", whole.ms / whole.calls,
                (whole.ms / whole.calls) / roundTripUs);
    return 0;
}
