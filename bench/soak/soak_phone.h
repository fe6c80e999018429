#pragma once

// One phone of the soak: it pairs, makes an agent in a project of its own, registers for push,
// and then runs a mix of what the app does until its time is up, reconnecting after relay drops.
#include "bench/soak/soak_figures.h"
#include "platform/async/completion.h"
#include "platform/async/serial_chain.h"
#include "platform/async/shared_task.h"
#include "platform/json.h"
#include "testing/phone/phone_sim.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace testing_support {
class ModelServer;
}

namespace soak {

using Map = platform::json::object;
using Clock = std::chrono::steady_clock;

// What every phone of a run shares.
struct SoakWorld {
    testing_support::ModelServer* models = nullptr;
    quint16 objectStorePort = 0;
    std::chrono::milliseconds pace{3000};
    Clock::time_point started = Clock::now();
    // One approval turn at a time: the model's scripted replies are taken in queued order.
    platform::SerialChain turns;
    // Relay drops begun or ended so far, and whether the relay is down: a request that either
    // overlaps may fail, as on a phone whose network goes.
    int dropEdges = 0;
    bool relayDown = false;
    RequestCounts requests;
    // Failures nothing excused, by "request code".
    std::map<std::string, int> failures;
    std::map<std::string, int> excusedFailures;
    // What the desktop acknowledged: each agent made, and the text of each message it accepted.
    std::vector<std::string> agents;
    std::map<std::string, std::vector<std::string>> messages;
    std::int64_t acceptedSends = 0;
    std::int64_t approvals = 0;
    // Approvals allowed from the agent read back after their event or their answer was lost.
    std::int64_t approvalsReadBack = 0;
    std::int64_t finishedTurns = 0;
    std::int64_t imageUploads = 0;
    std::int64_t reconnects = 0;
    std::int64_t handOffs = 0;
    std::int64_t cutUploads = 0;
    // Finished uploads whose message was not accepted (or never sent).
    std::int64_t unsentUploads = 0;

    std::int64_t durableRecords() const { return std::int64_t(agents.size()) + acceptedSends; }
    int minute() const;
};

class SoakPhone {
public:
    SoakPhone(SoakWorld& world, int number, std::string clientId, QString project,
              const testing_phone::PhoneOffer& offer);
    ~SoakPhone();
    SoakPhone(const SoakPhone&) = delete;
    SoakPhone& operator=(const SoakPhone&) = delete;

    // Pairs, prepares and runs the mix until `until`; ends early once revoked.
    QCoro::Task<void> run(Clock::time_point until);
    // A revocation of this phone is on its way: what fails from now on is expected.
    void expectRevocation() { m_revoking = true; }
    bool revoked() const { return m_phone->revokedReason().has_value() || m_revokedSeen; }
    // The desktop handed this phone a connection token: it must know the phone after a restart.
    bool paired() const { return m_phone->connectionToken().has_value(); }
    void close();
    // The agent's status as the desktop answers it (once the approvals it shows are allowed),
    // with its turn and the requests it waits for when it is not idle; "unknown" when the
    // desktop does not answer.
    QCoro::Task<std::string> agentStatus();

    testing_phone::PhoneSimulator& phone() { return *m_phone; }
    const std::string& clientId() const { return m_clientId; }
    const std::string& agentId() const { return m_agentId; }

private:
    enum class TurnKind { Plain, Approval, WithUpload };

    testing_phone::PhoneOptions phoneOptions() const;
    QCoro::Task<std::optional<Map>> ask(std::string type, Map members);
    void noteFailure(const std::string& what, const std::string& code, int edgesBefore);
    // The agent has not been idle for the stuck limit: a failure nothing excuses.
    void noteStuck(const std::string& status, const Map& agent);
    QCoro::Task<bool> connect(Clock::time_point until);
    // Hands the messages of `phone`'s connection to onMessage until it closes.
    QCoro::Task<void> pump(testing_phone::PhoneSimulator* phone);
    QCoro::Task<void> onMessage(Map message);
    // Allows an approval of this phone's agent once, whether the phone heard it as an event or
    // read it back on the agent.
    QCoro::Task<void> allow(platform::json::value requestId, bool readBack);
    // The agent as the desktop answers it, once the approvals it shows are allowed; empty when
    // the answer holds none, nothing when the desktop does not answer.
    QCoro::Task<std::optional<Map>> readAgent();
    QCoro::Task<bool> prepare();
    QCoro::Task<void> act(int step);
    QCoro::Task<void> turn(TurnKind kind);
    QCoro::Task<void> runTurn(TurnKind kind);
    // "finished" or "error" once the agent's turn ended, nothing when the connection went first
    // or no end came within `limit`.
    QCoro::Task<std::optional<std::string>> turnEnd(int finishedBefore,
                                                    std::chrono::milliseconds limit);
    QCoro::Task<void> readWorkspace();
    QCoro::Task<void> readTimeline();
    QCoro::Task<void> speechVocabulary();
    QCoro::Task<void> describeAndUploadImage();
    QCoro::Task<void> heartbeat();
    QCoro::Task<void> leave();
    QCoro::Task<void> handOff();
    QCoro::Task<void> leaveMidUpload();
    QCoro::Task<std::optional<Map>> provider(const char* id, const Map& query);

    SoakWorld& m_world;
    int m_number;
    std::string m_clientId;
    QString m_project;
    std::unique_ptr<testing_phone::PhoneSimulator> m_phone;
    std::optional<platform::Future<void>> m_pump;
    // Connections handed off, kept until their pumps have ended.
    std::vector<std::pair<std::unique_ptr<testing_phone::PhoneSimulator>, platform::Future<void>>>
        m_retired;
    std::string m_agentId;
    std::string m_projectId;
    bool m_pushRegistered = false;
    bool m_subscribed = false;
    bool m_revoking = false;
    bool m_revokedSeen = false;
    int m_messages = 0;
    // Approvals being allowed, and those allowed (request ids as JSON text): an approval read on
    // the agent may be one whose event is being answered, or was answered since the read.
    std::set<std::string> m_allowing;
    std::set<std::string> m_allowed;
    std::optional<Clock::time_point> m_busySince;
    // Turn ends heard for this phone's agent, and a wake for whoever waits on them.
    int m_finished = 0;
    std::string m_lastEnd;
    platform::Completion<void> m_wake;
};

} // namespace soak
