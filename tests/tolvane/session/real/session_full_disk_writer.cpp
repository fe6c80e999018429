// Three agents over the real Codex CLI, whose data folder is a small tmpfs of this process's own
// that fills up while the first is archived and the second deleted. Prints one line per step:
// what each request answered and which events about the agent the phones were told.
//
// Arguments: "--full-disk FOLDER" (testing_stored::fullDiskMode); the Codex home and the project
// lie in the build's test homes, beside the tmpfs.
#include "testing/model_server/codex_home.h"
#include "testing/model_server/model_server.h"
#include "testing/real_codex/real_codex.h"
#include "testing/session_fakes/session_fakes.h"
#include "testing/stored_writes/private_tmpfs.h"
#include "testing/test_main/await.h"
#include "testing/test_main/failure_code.h"
#include "tolvane/codex/process_codex_rpc.h"
#include "tolvane/session/session_service.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace json = platform::json;
using Map = json::object;
using tolvane::session::SessionService;

// Gives three agents a turn each, fills the data folder, and then archives one agent and deletes
// another while there is no space. With space back, each agent gets a turn and a rename, once
// before and once after a restart, and then archive and deletion are tried again. A Desktop is one
// run of the service; destroying it and making another over the same folder is the restart. Events
// collect in its log until told() empties it, so the places where told() is called decide which
// events a printed line covers.
constexpr std::size_t diskBytes = 2 * 1024 * 1024;

// One service with its own main Codex client over the given data folder. Destroy one before making
// the next over the same folder, as run() does, so that two services do not work on the same data.
class Desktop {
public:
    Desktop(const QString& data, const testing_support::CodexHome& home,
            const tolvane::codex::ProcessCodexRpcOptions& options) {
        auto codex = std::make_shared<tolvane::codex::ProcessCodexRpc>(home.workspace(), options);
        // The client factory holds its own copy of the options, since the service can call it
        // after this constructor has returned.
        m_service = std::make_unique<SessionService>(
            data, std::vector<QString>{},
            std::make_shared<testing_support::FakeLegacyOwnerVerifier>(),
            std::make_shared<testing_support::FakeActivitySource>(), codex,
            [options](QString folder) {
                return std::make_unique<tolvane::codex::ProcessCodexRpc>(folder, options);
            });
        // Listening begins before the service starts, so events from the start itself are in the
        // log as well.
        m_events =
            m_service->events().listen([this](const Map& event) { m_told.push_back(event); });
        testing_support::await(m_service->start(), 60s);
    }

    ~Desktop() {
        // Events sent while closing are not recorded. The close is awaited because the next
        // Desktop opens the same folder.
        m_events.cancel();
        testing_support::await(m_service->close(), 60s);
    }

    // The answer's code, "no failure" or "no code".
    std::string ask(std::string type, Map message) {
        return testing_support::failureCode([&] { answer(std::move(type), std::move(message)); });
    }

    // Lets a failure through as an exception, where ask() turns it into text. Creation calls it
    // directly because it needs the agent's id from the reply.
    Map answer(std::string type, Map message) {
        return testing_support::await(
            m_service->handle(std::move(type), std::move(message), "phone-1"), 120s);
    }

    // A turn, answered and ended.
    std::string turn(const std::string& agentId, const std::string& messageId) {
        const std::string code =
            ask("send_agent_message_request",
                {{"agentId", agentId}, {"text", "hello"}, {"messageId", messageId}});
        // A refused message starts no turn, so there is nothing to wait for.
        if (code != "no failure")
            return code;
        const bool ended = testing_support::spinUntil(
            [&] {
                // The turn has ended when the record no longer holds an active turn. A missing
                // record does not count as ended, so the wait would run out and say so.
                const Map* record = m_service->store().agents().find(agentId);
                return record && !platform::hasValue(*record, "activeTurn");
            },
            120s);
        return ended ? code : "the turn did not end";
    }

    // The events about the agent told since the last call, each type once in order, an update
    // marked when it carries `archivedAt`; "none" for none.
    std::string told(const std::string& agentId) {
        // Events may follow the answer, so they get a moment to arrive before the log is taken.
        testing_support::spinFor(300ms);
        std::string types;
        // The exchange empties the whole log, and events about other agents are dropped with it.
        // Asking for a1 and then a2 gives a2 just what arrived after the first call.
        for (const Map& event : std::exchange(m_told, {})) {
            const Map& payload = event.at("payload").as_object();
            // An event carries either a whole agent, whose id is "id", or a bare "agentId"; one
            // with neither is skipped.
            const json::value* agent = payload.if_contains("agent");
            const json::value* id =
                agent ? agent->as_object().if_contains("id") : payload.if_contains("agentId");
            if (!id || *id != agentId.c_str())
                continue;
            std::string type(event.at("type").as_string());
            // These two come from running turns and say nothing about archive or deletion, so they
            // are kept out of the line.
            if (type == "agent_stream" || type == "agent_attention_required")
                continue;
            // With the mark, an archive reads "agent_archived agent_update(archived)". Each
            // matching event adds its own word, joined by one space.
            if (agent && platform::hasValue(agent->as_object(), "archivedAt"))
                type += "(archived)";
            types += (types.empty() ? "" : " ") + type;
        }
        return types.empty() ? "none" : types;
    }

    bool stored(const std::string& agentId) const {
        return m_service->store().agents().contains(agentId);
    }

private:
    std::unique_ptr<SessionService> m_service;
    platform::Subscription m_events;
    std::vector<Map> m_told;
};

void line(const std::string& text) {
    std::printf("%s\n", text.c_str());
    // Flushed line by line, so that what was printed is not lost in the buffer if a later step
    // ends the process.
    std::fflush(stdout);
}

void run(const QString& data) {
    const QString homes = QStringLiteral(PELVARO_TEST_HOMES);
    // Declared before the home and each Desktop, so it is destroyed after them and can answer
    // Codex until the last one has closed.
    testing_support::ModelServer server;
    server.listen();
    testing_support::CodexHome home(homes, server.baseUrl(), QStringLiteral("mock-model"));
    if (!home.isValid()) {
        line("no Codex home");
        return;
    }
    const auto options =
        testing_support::realCodexOptions(QStringLiteral(PELVARO_SOURCE_DIR), home);
    // The project lies outside the small disk, so filling the data folder does not take space from
    // it.
    QTemporaryDir projects(QDir(homes).filePath(QStringLiteral("projects-XXXXXX")));
    const QString project = QDir(projects.path()).canonicalPath();

    std::vector<std::string> agents;
    auto desktop = std::make_unique<Desktop>(data, home, options);
    for (int n = 0; n < 3; ++n) {
        const Map created = desktop->answer(
            "agent.create.request",
            {{"config", Map{{"provider", "codex"}, {"cwd", project.toStdString()}}}});
        agents.emplace_back(created.at("agent").at("id").as_string());
        line("turn a" + std::to_string(n + 1) + ": " + desktop->turn(agents.back(), "m-1"));
    }
    // References into the vector, valid because no agent is added after this point.
    const std::string& archived = agents[0];
    const std::string& deleted = agents[1];
    // The results are thrown away: this clears the events of creation and the first turns, so the
    // lines below report the archive and the deletion alone.
    desktop->told(archived);
    desktop->told(deleted);

    // Takes up the free space of the data folder with a file; removing that file further down
    // gives the space back.
    const QString filler = testing_stored::fillUp(data);
    line("full archive a1: " + desktop->ask("archive_agent_request", {{"agentId", archived}}));
    line("full archive a1 told: " + desktop->told(archived));
    line("full delete a2: " + desktop->ask("delete_agent_request", {{"agentId", deleted}}));
    line("full delete a2 told: " + desktop->told(deleted));
    QFile::remove(filler);

    // Each round: a turn and a rename of both, with space back, and again after a restart.
    for (const char* round : {"freed", "restarted"}) {
        for (std::size_t n = 0; n < 3; ++n) {
            const std::string name = "a" + std::to_string(n + 1);
            // The message ids "m-freed" and "m-restarted" differ from each other and from "m-1",
            // because a repeated id gives back the earlier turn instead of running a new one.
            line(std::string(round) + " turn " + name + ": " +
                 desktop->turn(agents[n], std::string("m-") + round));
            line(std::string(round) + " rename " + name + ": " +
                 desktop->ask("update_agent_request",
                              {{"agentId", agents[n]}, {"name", std::string(round) + " " + name}}));
        }
        // Reset first: a plain assignment would build the new Desktop while the old one still had
        // the folder open. This also follows the second round, so the final archive and deletion
        // run on a service that has loaded its data from disk.
        desktop.reset();
        desktop = std::make_unique<Desktop>(data, home, options);
    }
    desktop->told(archived);
    line("archive a1: " + desktop->ask("archive_agent_request", {{"agentId", archived}}));
    line("archive a1 told: " + desktop->told(archived));
    line("delete a2: " + desktop->ask("delete_agent_request", {{"agentId", deleted}}));
    line("delete a2 told: " + desktop->told(deleted));
    // One more restart, so that the last line tells what was stored on disk and not what the old
    // service held in memory.
    desktop.reset();
    desktop = std::make_unique<Desktop>(data, home, options);
    line(std::string("after a restart: a1 ") + (desktop->stored(archived) ? "kept" : "gone") +
         ", a2 " + (desktop->stored(deleted) ? "kept" : "gone"));
}

} // namespace

int main(int argc, char** argv) {
    // A value means that the arguments chose this mode, and it becomes the exit code. Otherwise
    // the usage line and exit code 2 follow.
    if (const auto code = testing_stored::fullDiskMode(argc, argv, diskBytes, run))
        return *code;
    std::fprintf(stderr, "usage: session_full_disk_writer --full-disk FOLDER\n");
    return 2;
}
