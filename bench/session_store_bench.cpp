// Measures the session store and the agent list on 10,000 agents and 500 projects, each figure
// next to the bare JSON work it cannot avoid.
#include "platform/async/timing.h"
#include "platform/json.h"
#include "testing/codex_rpc_fake/codex_rpc_fake.h"
#include "testing/session_fakes/session_fakes.h"
#include "testing/test_main/await.h"
#include "tolvane/session/session_service.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

namespace json = platform::json;
using namespace std::chrono_literals;
using testing_support::await;

namespace {

// With 500 projects, `i % projectCount` gives each project 20 agents.
constexpr int agentCount = 10'000;
constexpr int projectCount = 500;

// Agent i belongs to project i % 500, and its `cwd` is that project's root: agent 1234 gets
// "project:1000234" and "/home/user/projects/p234". The 1000000 offset has to stay the same here,
// in `projectRecord` and in the keys `main` inserts, or the agents would point at projects that
// are not there.
json::object agentRecord(int i) {
    const std::string id = "agent-" + std::to_string(i);
    const std::string thread = "019b" + std::to_string(100000 + i) + "-thread";
    const std::string project = "project:" + std::to_string(1000000 + i % projectCount);
    char stamp[32];
    // Days stop at 28 so that the date is valid in every month. Agent 1234 gets
    // 2026-11-03T10:34:00.000Z; the pattern repeats every 840 agents, so many agents share a time.
    std::snprintf(stamp, sizeof stamp, "2026-%02d-%02dT%02d:%02d:00.000Z", 1 + i % 12, 1 + i % 28,
                  i % 24, i % 60);
    // The idle status and the word "parser" in the title are what the list request in `main`
    // filters and searches for.
    return {
        {"id", id},
        {"provider", "codex"},
        {"title", "Agent number " + std::to_string(i) + " fixing the parser"},
        {"cwd", "/home/user/projects/p" + std::to_string(i % projectCount)},
        {"projectId", project},
        {"model", "gpt-5.5"},
        {"thinkingOptionId", "medium"},
        {"createdAt", stamp},
        {"updatedAt", stamp},
        {"archivedAt", nullptr},
        {"lastUserMessageAt", stamp},
        {"status", "idle"},
        {"activeTurn", nullptr},
        {"pendingPermissions", json::array{}},
        {"currentModeId", "auto"},
        {"availableModes", json::array{json::object{{"id", "auto"}, {"label", "默认权限"}},
                                       json::object{{"id", "full-access"}, {"label", "完全访问"}}}},
        {"features", json::array{}},
        {"persistence", json::object{{"nativeHandle", thread}, {"sessionId", thread}}}};
}

json::object projectRecord(int i) {
    const std::string id = "project:" + std::to_string(1000000 + i);
    const std::string root = "/home/user/projects/p" + std::to_string(i);
    return {{"id", id},
            {"projectId", id},
            {"projectKey", id},
            {"rootPath", root},
            {"projectRootPath", root},
            {"projectDisplayName", "p" + std::to_string(i)},
            {"projectKind", "directory"}};
}

// Times all rounds together and divides once, as a double, so that fractions survive: 123 ms over
// 10 rounds gives 12.3.
template <typename Work> double averageMs(int rounds, Work work) {
    platform::Stopwatch stopwatch;
    for (int i = 0; i < rounds; ++i)
        work();
    return double(stopwatch.elapsed().count()) / rounds;
}

// Each call builds a new service over the same folder, so nothing is carried from one to the next
// except what is on disk. Fakes take the place of Codex, the activity source and the owner check.
std::unique_ptr<tolvane::session::SessionService> service(const QString& folder) {
    return std::make_unique<tolvane::session::SessionService>(
        folder, std::vector<QString>{},
        std::make_shared<testing_support::FakeLegacyOwnerVerifier>(),
        std::make_shared<testing_support::FakeActivitySource>(),
        std::make_shared<testing_support::FakeCodexRpc>(),
        [](QString) { return std::make_unique<testing_support::FakeCodexRpc>(); });
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Declared before the services so that it is destroyed, and the folder deleted, after them.
    QTemporaryDir folder;
    const int rounds = 10;

    // Write the store once through the service itself.
    {
        // The store is filled only after `start()`, and saved and closed before the file is read
        // below, so `sessions.json` is complete by then.
        auto writer = service(folder.path());
        await(writer->start());
        for (int i = 0; i < agentCount; ++i)
            writer->store().agents().insertOrAssign("agent-" + std::to_string(i), agentRecord(i));
        for (int i = 0; i < projectCount; ++i)
            writer->store().projects().insertOrAssign("project:" + std::to_string(1000000 + i),
                                                      projectRecord(i));
        await(writer->store().save());
        await(writer->close());
    }
    QFile file(folder.filePath(QStringLiteral("sessions.json")));
    file.open(QIODevice::ReadOnly);
    const QByteArray bytes = file.readAll();
    const std::string text(bytes.constData(), std::size_t(bytes.size()));

    // One round covers building the service, starting it and closing it, not the read alone.
    double load = averageMs(rounds, [&] {
        auto reader = service(folder.path());
        await(reader->start(), 60s);
        await(reader->close(), 60s);
    });
    // The file is opened and read afresh each round, because a load pays for that as well.
    double parse = averageMs(rounds, [&] {
        QFile again(folder.filePath(QStringLiteral("sessions.json")));
        again.open(QIODevice::ReadOnly);
        QByteArray read = again.readAll();
        platform::parseJson(std::string_view(read.constData(), std::size_t(read.size())));
    });

    auto live = service(folder.path());
    await(live->start(), 60s);
    double save = averageMs(rounds, [&] { await(live->store().save(), 60s); });
    // Parsed once outside the timing, so the rounds below pay only for turning the document into
    // text and writing it. They write to `bare.json` to leave the store's own file alone.
    const json::value document = platform::parseJson(text);
    double serialise = averageMs(rounds, [&] {
        std::string out = platform::dumpJson(document);
        QFile sink(folder.filePath(QStringLiteral("bare.json")));
        sink.open(QIODevice::WriteOnly);
        sink.write(out.data(), qint64(out.size()));
    });

    const json::object listRequest = platform::parseJsonObject(
        R"({"filter":{"statuses":["idle"]},"search":"parser","page":{"limit":50}})");
    // Each round sends the same request without a cursor, so this is the cost of one page of 50,
    // not of walking the list.
    double page = averageMs(rounds, [&] {
        await(live->handle("fetch_agent_history_request", listRequest, "bench"), 60s);
    });

    // Long use: 1,000 agents with 40 settled receipts each, all older than a day.
    auto& receipts = live->store().receipts();
    // Makes 40,000 receipts. The message ids repeat from agent to agent, so the agent's id in the
    // key, as in "agent-7:message-3", is what keeps them apart.
    for (int i = 0; i < 1000; ++i) {
        for (int k = 0; k < 40; ++k) {
            const std::string messageId = "message-" + std::to_string(k);
            receipts.insertOrAssign("agent-" + std::to_string(i) + ":" + messageId,
                                    json::object{{"status", "accepted"},
                                                 {"messageId", messageId},
                                                 {"turnId", "turn-" + std::to_string(k)},
                                                 {"acceptedAt", "2026-01-01T00:00:00.000Z"}});
        }
    }
    const std::size_t grown = receipts.size();
    // One round only: the first save is the one that meets all the old receipts, and averaging it
    // with later saves would hide its cost. `keptSave` then times saves with whatever is left,
    // which is why `kept` is read between the two.
    const double pruningSave = averageMs(1, [&] { await(live->store().save(), 60s); });
    const std::size_t kept = receipts.size();
    const double keptSave = averageMs(rounds, [&] { await(live->store().save(), 60s); });
    await(live->close(), 60s);

    // The size is that of the file as first written, before the receipts were added.
    std::printf("sessions.json: %d agents, %d projects, %.1f MiB\n", agentCount, projectCount,
                double(text.size()) / (1024.0 * 1024.0));
    std::printf("  load  %7.1f ms; bare read+parse      %7.1f ms; ratio %.2f\n", load, parse,
                load / parse);
    std::printf("  save  %7.1f ms; bare serialise+write %7.1f ms; ratio %.2f\n", save, serialise,
                save / serialise);
    std::printf("  list page (filtered, 50 of %d) %7.1f ms; a load is %.1f times that\n",
                agentCount, page, load / page);
    std::printf("  receipts: %zu settled, %zu kept by the first save (%.1f ms); a save with "
                "them %.1f ms\n",
                grown, kept, pruningSave, keptSave);
    return 0;
}
