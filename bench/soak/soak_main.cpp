// soak [--minutes N] [--phones N] [--pace-ms N] [--drop-every N] [--work DIR] [--runner PROGRAM]
//      [--keep]
//
// Runs the desktop (pelvaro-desktop-runner, a child process on a lasting data folder) for a set
// time against the relay stand-in, the real Codex CLI over the loopback model server, and the push
// API and object store stand-ins, with phones doing what the app does: turns with approvals,
// uploads sent with messages, timeline subscriptions, workspace reads, image describes and
// uploads, the speech vocabulary; the relay drops every few minutes, one phone is revoked and a
// new one pairs. Each minute it prints the desktop process's figures (from /proc/PID) and the
// sizes of what it keeps; at the end the bounds each figure was held to, and whether every
// acknowledged agent, message and pairing is still there after a restart. Everything listens on
// 127.0.0.1; every loop ends with the run.
#include "bench/soak/soak_desktop.h"
#include "bench/soak/soak_figures.h"
#include "bench/soak/soak_phone.h"
#include "platform/async/timing.h"
#include "testing/image_services/object_store.h"
#include "testing/model_server/codex_home.h"
#include "testing/model_server/model_server.h"
#include "testing/push_api/push_api_standin.h"
#include "testing/real_codex/real_codex.h"
#include "testing/relay/relay_standin.h"
#include "testing/test_tls/test_tls.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <sodium.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

using namespace std::chrono_literals;
namespace json = platform::json;
using soak::Clock;
using soak::Map;

namespace {

// parse() overwrites these from the command line; what is not given keeps the value here.
struct Options {
    int minutes = 30;
    int phones = 8;
    std::chrono::milliseconds pace{3000};
    // In minutes. run() starts the first drop half a minute after this many, so 4 gives drops at
    // 4.5, 8.5, 12.5 and so on.
    int dropEvery = 4;
    QString work = QStringLiteral(PELVARO_SOAK_HOMES);
    // The desktop program; another one takes the runner's options (a wrapper that execs it
    // under a profiler, say).
    QString runner = QStringLiteral(PELVARO_DESKTOP_RUNNER_PATH);
    // Leaves the run's temporary folder in place. The desktop log lies beside that folder and
    // stays either way.
    bool keep = false;
};

constexpr std::chrono::milliseconds relayDownFor{3000};
// The wait for the pairing code after a start, used for the first start and for the restart alike.
constexpr std::chrono::milliseconds startLimit{180000};
// Each action of a phone ends within its own limits; this bounds the wait for the last ones.
constexpr std::chrono::milliseconds windDownLimit{300000};
// How long agentsSettle() goes on asking before it reports the agents that are still busy.
constexpr std::chrono::milliseconds settleLimit{120000};
const char* const pixelPngBase64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPh"
                                   "fDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// Makes missing parent folders and replaces an existing file. A failed open or a short write
// throws, which main() reports before it exits with 1.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

// A project as a phone's person keeps one: manifests for the speech vocabulary, notes to read,
// a chart the agent names.
QString makeProject(const QString& root, int number) {
    const QString folder = QDir(root).filePath(QStringLiteral("project-%1").arg(number));
    const QByteArray name = "soak-app-" + QByteArray::number(number);
    writeFile(
        folder + QStringLiteral("/package.json"),
        R"({"name":")" + name +
            R"(","dependencies":{"react":"18","zod":"3"},"devDependencies":{"typescript":"5"}})");
    writeFile(folder + QStringLiteral("/README.md"), "Build with `cargo` and `Vite`.\n");
    writeFile(folder + QStringLiteral("/notes.txt"), "Notes of project " + name + "\n");
    writeFile(folder + QStringLiteral("/charts/chart.png"), QByteArray::fromBase64(pixelPngBase64));
    // canonicalPath() resolves links and gives an empty string for a path that does not exist, so
    // it must come after the files are written.
    return QDir(folder).canonicalPath();
}

// Returns false for an unknown option, a missing value, a value that is no number or one out of
// range. The options may be partly filled in by then, so the caller must not run with them.
bool parse(const QStringList& arguments, Options& options) {
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == u"--keep") {
            options.keep = true;
            continue;
        }
        // Apart from --keep, which was handled above, an option needs a value after it.
        if (i + 1 >= arguments.size())
            return false;
        // Steps over the value, so the loop's own increment lands on the next option: "--minutes
        // 10 --phones 4" is read at positions 0 and 2.
        const QString value = arguments[++i];
        bool ok = true;
        if (argument == u"--minutes")
            options.minutes = value.toInt(&ok);
        else if (argument == u"--phones")
            options.phones = value.toInt(&ok);
        else if (argument == u"--pace-ms")
            options.pace = std::chrono::milliseconds(value.toInt(&ok));
        else if (argument == u"--drop-every")
            options.dropEvery = value.toInt(&ok);
        else if (argument == u"--work")
            options.work = QDir(value).absolutePath();
        else if (argument == u"--runner")
            options.runner = QDir(value).absolutePath();
        else
            return false;
        // The number conversions clear this; the path options leave it true.
        if (!ok)
            return false;
    }
    // At least two phones, since the last one is revoked midway and another should keep its first
    // pairing. At least two minutes, so that the bounds have a baseline after the first one.
    return options.minutes >= 2 && options.minutes <= 240 && options.phones >= 2 &&
           options.phones <= 32 && options.pace.count() >= 100 && options.dropEvery >= 1;
}

// The timeline of an agent, every page of it, as one text.
QCoro::Task<std::string> wholeTimeline(testing_phone::PhoneSimulator& phone, std::string agentId) {
    std::string text;
    Map query{{"agentId", agentId}, {"limit", 200}};
    // Ends after 64 pages of 200 entries, 12800 in all, even if the answers go on saying that
    // there is more.
    for (int page = 0; page < 64; ++page) {
        auto reading = phone.request("fetch_agent_timeline_request", query);
        const Map answer = co_await std::move(reading);
        text += platform::dumpJson(answer);
        // A missing "hasOlder" is not equal to true either, so it ends the reading as well.
        if (platform::jsonBool(answer, "hasOlder") != true || !answer.contains("startCursor"))
            break;
        // The next page lies before the start of this one. The text therefore holds later pages of
        // the timeline first, which is enough to search for a message but not to read them in
        // order.
        query = Map{{"agentId", agentId},
                    {"limit", 200},
                    {"direction", "before"},
                    {"cursor", answer.at("startCursor")}};
    }
    co_return text;
}

class Soak {
public:
    explicit Soak(Options options)
        : m_options(std::move(options))
        , m_pushApi(m_tls.server(true))
        , m_store(m_tls.server(true))
        , m_relay({.logEntries = 16, .logBytes = 0, .replayFrames = 0, .replayBytes = 0}) {}

    // Gives the program's exit code: 0 when the bounds and the checks after the restart held,
    // otherwise 1.
    QCoro::Task<int> run();

private:
    void setUp();
    QCoro::Task<void> dropRelay();
    QCoro::Task<void> revokeAndPairAnew(Clock::time_point until);
    soak::MinuteFigures measure(int minute);
    void addPhone(const std::string& code, Clock::time_point until);
    QCoro::Task<bool> agentsSettle();
    QCoro::Task<bool> verifyAfterRestart();
    void printSummary(bool verified);
    // A count of -1 means that the folder was not counted, which is not held. With 3 unsent
    // uploads, 3 files or fewer are within the bound and 4 are not.
    bool uploadsHeld() const {
        return m_uploadsLeft >= 0 && m_uploadsLeft <= m_world.unsentUploads;
    }

    Options m_options;
    testing_tls::TestTls m_tls;
    testing_push_api::PushApiStandIn m_pushApi;
    testing_images::ObjectStore m_store;
    testing_support::ModelServer m_models;
    testing_relay::RelayStandIn m_relay;
    std::unique_ptr<QTemporaryDir> m_work;
    std::unique_ptr<testing_support::CodexHome> m_home;
    std::unique_ptr<soak::SoakDesktop> m_desktop;
    QString m_dataDir;
    QString m_projects;
    QString m_logFile;
    // Kept from the first listen, so that a drop can open the relay again at the address the
    // desktop was started with.
    quint16 m_relayPort = 0;
    // Taken from the pairing code; dropRelay() asks the relay by it whether the desktop is back.
    QString m_serverId;
    // The latest pairing code. A revocation replaces it, and the restarted desktop must show this
    // same one.
    std::string m_code;
    soak::SoakWorld m_world;
    std::vector<std::unique_ptr<soak::SoakPhone>> m_phones;
    // The run() of each phone in m_phones, in the same order, for the wait at the end.
    std::vector<platform::Future<void>> m_running;
    std::vector<soak::MinuteFigures> m_minutes;
    std::int64_t m_pushSends = 0;
    // The peak since the last measure(), which takes it and sets it back to 0.
    std::int64_t m_anonPeakKiB = 0;
    int m_drops = 0;
    std::string m_verification;
    // Counted once the phones have stopped; -1 until then.
    std::int64_t m_uploadsLeft = -1;
    int m_firstExit = -1;
    bool m_agentsIdle = false;
};

// The model server and the relay must listen before the desktop's settings are put together,
// because their addresses go into them. The desktop itself is started later, by run().
void Soak::setUp() {
    QDir().mkpath(m_options.work);
    m_work = std::make_unique<QTemporaryDir>(
        QDir(m_options.work).filePath(QStringLiteral("run-XXXXXX")));
    if (!m_work->isValid())
        throw std::runtime_error("cannot make the work folder");
    m_work->setAutoRemove(!m_options.keep);
    m_dataDir = QDir(m_work->path()).filePath(QStringLiteral("data"));
    m_projects = QDir(m_work->path()).filePath(QStringLiteral("projects"));
    // Outside the temporary folder, so the log is still there to read when that folder is removed.
    m_logFile = m_options.work + QStringLiteral("/desktop-") +
                QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss")) +
                QStringLiteral(".log");

    m_models.listen();
    // The reply names the chart that makeProject() writes, and the phones later ask the desktop to
    // describe that same chart.
    m_models.setFallbackText(QStringLiteral("Done. ![chart](charts/chart.png)"));
    m_home = std::make_unique<testing_support::CodexHome>(m_work->path(), m_models.baseUrl());
    if (!m_home->isValid())
        throw std::runtime_error("cannot make the Codex home");
    m_relay.listen();
    m_relayPort = m_relay.port();

    const QString ca = m_tls.caFile();
    soak::SoakDesktop::Settings desktop;
    desktop.program = m_options.runner;
    desktop.environment =
        testing_support::realCodexEnvironment(QStringLiteral(PELVARO_SOURCE_DIR), *m_home);
    desktop.logFile = m_logFile;
    desktop.arguments = {QStringLiteral("--codex-start-ms"),
                         QStringLiteral("60000"),
                         QStringLiteral("--relay"),
                         m_relay.baseUrl().toString(),
                         QStringLiteral("--workspace"),
                         m_home->workspace(),
                         QStringLiteral("--data-dir"),
                         m_dataDir,
                         QStringLiteral("--hostname"),
                         QStringLiteral("soak-desktop"),
                         QStringLiteral("--retry-ms"),
                         QStringLiteral("500"),
                         QStringLiteral("--push-api"),
                         QString::fromStdString(m_pushApi.endpoints().origin()),
                         QStringLiteral("--push-ca"),
                         ca,
                         QStringLiteral("--object-store"),
                         QStringLiteral("https://127.0.0.1:%1").arg(m_store.port()),
                         QStringLiteral("--object-store-ca"),
                         ca,
                         QStringLiteral("--codex-home"),
                         m_home->path(),
                         QStringLiteral("--stdin-commands")};
    // verifyAfterRestart() starts this same object again, so the second process gets the same
    // arguments and the same data folder.
    m_desktop = std::make_unique<soak::SoakDesktop>(std::move(desktop));

    // Set before the first addPhone(), since the phones read these as soon as they act.
    m_world.models = &m_models;
    m_world.objectStorePort = m_store.port();
    m_world.pace = m_options.pace;
}

void Soak::addPhone(const std::string& code, Clock::time_point until) {
    // Phones are not taken out of m_phones, so a number is not used twice: with 8 phones, the one
    // that pairs after the revocation becomes soak-phone-9 with a project of its own.
    const int number = int(m_phones.size()) + 1;
    const QString project = makeProject(m_projects, number);
    // Held by pointer, so a phone keeps its address when the vector grows while the run() of
    // earlier phones is under way.
    m_phones.push_back(
        std::make_unique<soak::SoakPhone>(m_world, number, "soak-phone-" + std::to_string(number),
                                          project, testing_phone::decodeOffer(code)));
    m_running.push_back(platform::share(m_phones.back()->run(until)));
}

// Closes the relay for relayDownFor, opens it again and waits for the desktop and then the phones.
// Failures in that whole span count as excused, so the flag and the counter change before the
// close and again after the last wait.
QCoro::Task<void> Soak::dropRelay() {
    ++m_drops;
    m_world.relayDown = true;
    // Counts both ends of a drop. A request that began before the drop and failed after it finds
    // relayDown false again, but sees the counter gone from 0 to 2 and is still excused.
    ++m_world.dropEdges;
    m_relay.close();
    auto down = platform::sleepFor(relayDownFor);
    co_await std::move(down);
    // The port must be the same one: the desktop and the pairing codes already given out hold that
    // address.
    m_relay.listen(m_relayPort);
    const platform::Stopwatch back;
    // After 120 seconds the drop counts as over even if the desktop is not back; failures from
    // then on are no longer excused.
    while (!m_relay.hasControl(m_serverId) && back.elapsed() < 120s) {
        auto pause = platform::sleepFor(100ms);
        co_await std::move(pause);
    }
    std::cout << "  relay drop " << m_drops << ": the desktop was back on the relay after "
              << back.elapsed().count() << " ms" << std::endl;
    // The phones find the relay again within a few seconds of their own.
    auto settle = platform::sleepFor(5s);
    co_await std::move(settle);
    m_world.relayDown = false;
    ++m_world.dropEdges;
}

QCoro::Task<void> Soak::revokeAndPairAnew(Clock::time_point until) {
    // The reference stays good when addPhone() below grows the vector, because the phone itself
    // does not move.
    soak::SoakPhone& victim = *m_phones.back();
    // Before the command, so that a refusal that comes at once finds the phone expecting it.
    victim.expectRevocation();
    m_desktop->command("revoke " + victim.clientId());
    auto renewing = m_desktop->nextCode(120s);
    // Replaces the code of the start: the new phone pairs with it, and the check after the restart
    // compares with it.
    m_code = co_await std::move(renewing);
    const platform::Stopwatch watch;
    // The new phone joins once the old one was told, lost its connection or had a minute for
    // either.
    while (!victim.revoked() && victim.phone().isOpen() && watch.elapsed() < 60s) {
        auto pause = platform::sleepFor(100ms);
        co_await std::move(pause);
    }
    std::cout << "  revoked " << victim.clientId() << (victim.revoked() ? "" : " (not told)")
              << "; a new phone pairs with the renewed code" << std::endl;
    addPhone(m_code, until);
}

soak::MinuteFigures Soak::measure(int minute) {
    soak::MinuteFigures f;
    f.minute = minute;
    // When the process is gone the desktop's figures stay 0.
    if (const auto process = soak::readProcess(m_desktop->pid()))
        f.desktop = *process;
    f.children = soak::readChildren(m_desktop->pid());
    // The mark itself can be higher than the last sample: a sampled peak of 500000 and a mark of
    // 512000 give 512000.
    f.anonPeakKiB = std::max(m_anonPeakKiB, f.desktop.anonKiB);
    m_anonPeakKiB = 0;
    const QDir data(m_dataDir);
    f.sessionsBytes = soak::fileBytes(data.filePath(QStringLiteral("sessions.json")));
    f.pushBytes = soak::fileBytes(data.filePath(QStringLiteral("push-subscriptions.json")));
    f.uploads = soak::readFolder(data.filePath(QStringLiteral("uploads")));
    f.data = soak::readFolder(m_dataDir);
    f.requests = m_world.requests;
    f.durableRecords = m_world.durableRecords();
    f.agents = std::int64_t(m_world.agents.size());
    f.longestRolloutBytes = soak::largestFileBytes(m_home->path() + QStringLiteral("/sessions"));
    // An agent with 300 accepted messages and one with 40 add 256 + 40 = 296.
    for (const auto& [agent, texts] : m_world.messages)
        f.cappedSends += std::min(std::int64_t(texts.size()), soak::sendsKeptPerAgent);
    // Must come before the lists are cleared. m_pushSends is a running total, so clearing them
    // loses no count.
    for (const auto& request : m_pushApi.requests())
        m_pushSends += request.path == QStringLiteral("/push/v1/send") ? 1 : 0;
    // The stand-ins keep what they received; a long run keeps none of it.
    m_pushApi.clearRequests();
    m_models.clearRequests();
    return f;
}

QCoro::Task<int> Soak::run() {
    setUp();
    std::cout << "soak: " << m_options.minutes << " minutes, " << m_options.phones
              << " phones, an action every " << m_options.pace.count()
              << " ms per phone, a relay drop every " << m_options.dropEvery
              << " minutes; desktop log " << m_logFile.toStdString() << std::endl;
    // The code the desktop shows once it is up gives the phones their way in and names the server
    // id that dropRelay() needs.
    m_desktop->start();
    auto showing = m_desktop->nextCode(startLimit);
    m_code = co_await std::move(showing);
    m_serverId = QString::fromStdString(testing_phone::decodeOffer(m_code).serverId);
    std::cout << "desktop process " << m_desktop->pid() << " (pelvaro-desktop-runner); figures "
              << "are of that process" << std::endl;

    // The clock starts when the desktop is up, so a slow start takes nothing from the run's
    // minutes.
    m_world.started = Clock::now();
    const Clock::time_point until = m_world.started + std::chrono::minutes(m_options.minutes);
    for (int i = 0; i < m_options.phones; ++i)
        addPhone(m_code, until);

    std::cout << soak::minuteHeader() << "  turns  approvals  pushes  images" << std::endl;
    // The moment a number of minutes into the run; 4.5 becomes 270000 ms after the start.
    const auto at = [&](double minutes) {
        return m_world.started + std::chrono::milliseconds(std::int64_t(minutes * 60000));
    };
    // The half minute puts a drop's start between two marks, not on one.
    double nextDrop = m_options.dropEvery + 0.5;
    // With the default 30 minutes this is minute 13.5, between the drops at 12.5 and 16.5.
    const double revokeAt = m_options.minutes * 0.45;
    bool revoking = false;
    std::vector<platform::Future<void>> events;
    Clock::time_point nextSample = Clock::now();
    // The minute goes up when its mark is reached, not with each pass. After a long stall the
    // overdue marks are taken one per pass.
    for (int minute = 1; minute <= m_options.minutes;) {
        const Clock::time_point now = Clock::now();
        if (!revoking && now >= at(revokeAt)) {
            // Set before the start, so that later passes do not revoke a second phone.
            revoking = true;
            events.push_back(platform::share(revokeAndPairAnew(until)));
        }
        // Drops run beside this loop, which goes on sampling. None starts at or after the end:
        // with 30 minutes and one every 4, the last is at 28.5.
        if (nextDrop < m_options.minutes && now >= at(nextDrop)) {
            nextDrop += m_options.dropEvery;
            events.push_back(platform::share(dropRelay()));
        }
        if (now >= nextSample) {
            nextSample = now + 1s;
            if (const auto process = soak::readProcess(m_desktop->pid()))
                m_anonPeakKiB = std::max(m_anonPeakKiB, process->anonKiB);
        }
        if (now >= at(minute)) {
            m_minutes.push_back(measure(minute));
            std::cout << soak::minuteLine(m_minutes.back()) << "  " << m_world.finishedTurns << "  "
                      << m_world.approvals << "  " << m_pushSends << "  " << m_world.imageUploads
                      << std::endl;
            ++minute;
        }
        // Ends the loop early; the minutes measured so far stay in m_minutes for the bounds.
        if (!m_desktop->isRunning()) {
            std::cout << "the desktop process ended during the run" << std::endl;
            break;
        }
        auto tick = platform::sleepFor(250ms);
        co_await std::move(tick);
    }

    // One watch for both loops below, so the phones, the drops and the revocation share the 300
    // seconds.
    const platform::Stopwatch windDown;
    for (auto& running : m_running) {
        while (!running.isDone() && windDown.elapsed() < windDownLimit) {
            auto pause = platform::sleepFor(100ms);
            co_await std::move(pause);
        }
    }
    // A drop or the revocation may still be using the relay, the world and the phones, so these
    // are waited for too.
    for (auto& event : events) {
        while (!event.isDone() && windDown.elapsed() < windDownLimit) {
            auto pause = platform::sleepFor(100ms);
            co_await std::move(pause);
        }
    }
    // Counted after the wait for the phones, whose uploads would otherwise still come and go, and
    // while the desktop is still running.
    m_uploadsLeft = soak::readFolder(QDir(m_dataDir).filePath(QStringLiteral("uploads"))).files;
    // Before the phones close, because the agents are asked over their connections.
    auto settling = agentsSettle();
    m_agentsIdle = co_await std::move(settling);
    for (auto& phone : m_phones)
        phone->close();

    auto stopping = m_desktop->stop(120s);
    m_firstExit = co_await std::move(stopping);
    auto verifying = verifyAfterRestart();
    const bool verified = co_await std::move(verifying);
    printSummary(verified);
    bool held = verified && m_firstExit == 0 && uploadsHeld() && m_agentsIdle;
    // The same baseline as in printSummary(), so the exit code agrees with the bounds it prints.
    for (const auto& bound :
         soak::checkBounds(m_minutes, std::min<std::size_t>(2, m_minutes.size() / 2)))
        held = held && bound.held;
    co_return held ? 0 : 1;
}

// Once the phones stopped no turn runs: every agent comes to rest.
QCoro::Task<bool> Soak::agentsSettle() {
    // Asks in rounds, a second apart, until no agent is busy or settleLimit has passed. Asking
    // also answers approvals still waiting on an agent, so a round can itself bring one to rest.
    const platform::Stopwatch watch;
    for (;;) {
        std::vector<std::string> busy;
        for (auto& phone : m_phones) {
            // These have no connection or no agent to ask about, so they do not count against the
            // result.
            if (phone->revoked() || !phone->phone().isOpen() || phone->agentId().empty())
                continue;
            auto asking = phone->agentStatus();
            const std::string status = co_await std::move(asking);
            // A read that failed comes back as "unknown" and counts as busy, so the agent is asked
            // again in the next round.
            if (status != "idle")
                busy.push_back(phone->agentId() + " " + status);
        }
        if (busy.empty())
            co_return true;
        if (watch.elapsed() > settleLimit) {
            for (const std::string& agent : busy)
                std::cout << "  ! agent not at rest after the run: " << agent << std::endl;
            co_return false;
        }
        auto pause = platform::sleepFor(1s);
        co_await std::move(pause);
    }
}

// Starts the desktop on the same data folder and checks that the code, the pairings, the agents
// and the messages survived. The findings are gathered as text in m_verification, which
// printSummary() prints after the bounds.
QCoro::Task<bool> Soak::verifyAfterRestart() {
    std::ostringstream out;
    m_desktop->start();
    auto showing = m_desktop->nextCode(startLimit);
    const std::string code = co_await std::move(showing);
    bool ok = code == m_code;
    out << "  pairing code after the restart: " << (code == m_code ? "the same" : "CHANGED")
        << "\n";

    int reconnected = 0, refused = 0, lost = 0;
    soak::SoakPhone* reader = nullptr;
    for (auto& phone : m_phones) {
        // A phone that did not pair has nothing to get back. A revoked one is tried all the same,
        // because it must be refused.
        if (!phone->revoked() && !phone->paired())
            continue;
        std::string code;
        bool newToken = false;
        try {
            auto pairing = phone->phone().pair();
            const Map info = co_await std::move(pairing);
            // A token in the answer means that the desktop took the phone for a new one, which
            // counts as a lost pairing even though it connected.
            newToken = info.contains("connectionToken");
        } catch (const testing_phone::PhoneError& error) {
            code = error.code();
        }
        if (phone->revoked()) {
            refused += code == "connection_revoked" ? 1 : 0;
            if (code != "connection_revoked") {
                out << "  ! revoked " << phone->clientId() << " was not refused\n";
                ok = false;
            }
        } else if (code.empty() && !newToken) {
            ++reconnected;
            // The first phone that got back in reads for the others: its connection serves the
            // agent list and the timelines of all agents.
            if (!reader)
                reader = phone.get();
        } else {
            ++lost;
            out << "  ! " << phone->clientId()
                << " did not reconnect: " << (code.empty() ? "paired anew" : code) << "\n";
        }
    }
    ok = ok && lost == 0;
    out << "  pairings: " << reconnected << " reconnected with their tokens, " << lost
        << " lost; revoked phones refused: " << refused << "\n";

    int agentsFound = 0, messagesFound = 0, messagesMissing = 0;
    if (reader) {
        std::string agents;
        try {
            auto listing = reader->phone().request("fetch_agent_history_request", Map{});
            // Searched as text for the ids, so the check does not depend on the shape of the list.
            agents = platform::dumpJson(co_await std::move(listing));
        } catch (const testing_phone::PhoneError& error) {
            out << "  ! the agent list failed: " << error.code() << "\n";
        }
        for (const std::string& agentId : m_world.agents)
            agentsFound += agents.find(agentId) != std::string::npos ? 1 : 0;
        for (const auto& [agentId, texts] : m_world.messages) {
            // Stays empty when the reading fails, which makes the messages of this agent count as
            // missing.
            std::string timeline;
            try {
                auto reading = wholeTimeline(reader->phone(), agentId);
                timeline = co_await std::move(reading);
            } catch (const testing_phone::PhoneError& error) {
                out << "  ! the timeline of " << agentId << " failed: " << error.code() << "\n";
            }
            for (const std::string& text : texts) {
                // The messages are written to be told apart in plain text: the " at " after the
                // number keeps "message 1" from matching "message 12".
                if (timeline.find(text) != std::string::npos) {
                    ++messagesFound;
                } else {
                    ++messagesMissing;
                    // Five are enough to look into; the count goes on for the rest.
                    if (messagesMissing <= 5)
                        out << "  ! missing after the restart: \"" << text << "\"\n";
                }
            }
        }
    } else {
        out << "  ! no phone reconnected to read agents and messages\n";
    }
    const int agentsMissing = int(m_world.agents.size()) - agentsFound;
    ok = ok && reader && agentsMissing == 0 && messagesMissing == 0;
    out << "  agents: " << agentsFound << " of " << m_world.agents.size()
        << " acknowledged still there; messages: " << messagesFound << " of "
        << (messagesFound + messagesMissing) << " acknowledged still there\n";
    for (auto& phone : m_phones)
        phone->close();
    auto stopping = m_desktop->stop(120s);
    const int exit = co_await std::move(stopping);
    out << "  desktop exit codes: " << m_firstExit << " at the end of the run, " << exit
        << " after the check\n";
    ok = ok && exit == 0;
    m_verification = out.str();
    co_return ok;
}

void Soak::printSummary(bool verified) {
    // The first minutes are left out as warm-up. A run of 30 minutes gives index 2, which is
    // minute 3; one of 2 minutes gives index 1, which is minute 2.
    const std::size_t baseline = std::min<std::size_t>(2, m_minutes.size() / 2);
    std::cout << "\nsummary (bounds from minute "
              << (m_minutes.empty() ? 0 : m_minutes[baseline].minute) << " on)\n";
    for (const auto& bound : soak::checkBounds(m_minutes, baseline))
        std::cout << "  " << (bound.held ? "held  " : "BROKEN") << "  " << bound.figure << ": "
                  << bound.bound << "; " << bound.seen << "\n";
    std::cout << "  " << (uploadsHeld() ? "held  " : "BROKEN")
              << "  uploads folder once the phones stopped: " << m_uploadsLeft
              << " files (bound: the " << m_world.unsentUploads
              << " finished uploads no accepted message released)\n";
    std::cout << "  " << (m_agentsIdle ? "held  " : "BROKEN")
              << "  every agent idle once the phones stopped\n";
    std::cout << "  work: " << m_world.agents.size() << " agents, " << m_world.acceptedSends
              << " messages accepted, " << m_world.finishedTurns << " turns finished, "
              << m_world.approvals << " approvals (" << m_world.approvalsReadBack
              << " read back on the agent), " << m_pushSends << " pushes, " << m_world.imageUploads
              << " image uploads, " << m_world.reconnects << " phone reconnects, "
              << m_world.handOffs << " hand-offs, " << m_world.cutUploads << " uploads cut off, "
              << m_drops << " relay drops\n";
    for (const auto& [what, count] : m_world.failures)
        std::cout << "  failed: " << what << " x" << count << "\n";
    for (const auto& [what, count] : m_world.excusedFailures)
        std::cout << "  excused: " << what << " x" << count << "\n";
    std::cout << "after a restart (" << (verified ? "held" : "BROKEN") << "):\n"
              << m_verification << std::flush;
}

// The phones' sockets warn of every refused connection while the relay is down, as they should.
void quietRefusals(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    // Matched by the start of the text and the warning level; other messages go to the error
    // output in Qt's usual format.
    if (type == QtWarningMsg && text.startsWith(u"QWebSocket failed to connect"))
        return;
    std::cerr << qPrintable(qFormatLogMessage(type, context, text)) << std::endl;
}

} // namespace

int main(int argc, char** argv) {
    // Before the application object, so that messages from its start pass through the handler too.
    qInstallMessageHandler(quietRefusals);
    QCoreApplication app(argc, argv);
    // A negative result is the failure; 1 means that the library was already set up.
    if (sodium_init() < 0)
        return 1;
    Options options;
    if (!parse(app.arguments().mid(1), options)) {
        std::cerr
            << "usage: soak [--minutes N (2-240, default 30)] [--phones N (2-32, default 8)]"
               " [--pace-ms N] [--drop-every MINUTES] [--work DIR] [--runner PROGRAM] [--keep]\n";
        return 2;
    }
    // Shared with the coroutine below, which holds its own reference for as long as it runs.
    auto soakRun = std::make_shared<Soak>(options);
    int exitCode = 1;
    // Waits for the event loop to run, since QCoreApplication::exit() has no effect before exec().
    QTimer::singleShot(0, &app, [&] {
        // The run and the result are parameters, not captures: a coroutine keeps copies of its
        // parameters, while captures would go with the lambda object as soon as the call returns.
        [](std::shared_ptr<Soak> run, int* code) -> QCoro::Task<void> {
            try {
                auto running = run->run();
                *code = co_await std::move(running);
            } catch (const std::exception& error) {
                std::cerr << "soak: " << error.what() << std::endl;
                *code = 1;
            }
            // Reached after success and after an error alike; without it exec() would not return.
            QCoreApplication::exit(*code);
        }(soakRun, &exitCode);
    });
    const int code = app.exec();
    return code;
}
