/*
 * Plays one phone of the soak: it connects, sees to its agent, then takes one action after another
 * until its time is up or it is revoked. Requests go through a common step that turns errors into
 * counts in the world shared by the phones. Beside them a pump reads what the desktop sends on its
 * own, answers approvals and wakes whoever waits for a turn to end. A connection and its pump must
 * be there before an action, and the agent before messages are sent to it.
 */
#include "bench/soak/soak_phone.h"

#include "platform/async/timing.h"
#include "testing/model_server/model_server.h"
#include "testing/phone/agent_requests.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QUuid>

#include <iostream>

using namespace std::chrono_literals;
namespace json = platform::json;

namespace soak {

namespace {

// What a phone waits for a single answer; turns wait for their end on their own.
constexpr std::chrono::milliseconds answerLimit{60000};
// Counted from the moment a message was accepted, not from when the model starts on it.
constexpr std::chrono::milliseconds turnLimit{180000};
constexpr std::chrono::milliseconds reconnectPause{1000};
// Counted from the first time turn() finds the agent busy, which can be well after its turn began.
constexpr std::chrono::milliseconds stuckLimit{240000};
// Relative to the project folder. The scripted replies, the workspace reads and the image
// describes use this same path.
const char* const chartPath = "charts/chart.png";

std::string nowText() {
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
}

// The same format as nowText(), so the desktop can compare the two.
std::string minutesAgo(int minutes) {
    return QDateTime::currentDateTimeUtc()
        .addSecs(-60 * minutes)
        .toString(Qt::ISODateWithMs)
        .toStdString();
}

// A missing key gives an empty string, so callers can compare the result without a test of their
// own.
std::string textOf(const Map& map, std::string_view key) {
    const json::string* text = platform::jsonString(map, key);
    return text ? std::string(*text) : std::string();
}

// 64 hex digits of the client's own.
std::string pushSecret(const std::string& clientId) {
    // Worked out from the id, so it need not be stored: a phone that registers again sends the
    // same value.
    return QCryptographicHash::hash(QByteArray::fromStdString(clientId), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// The "token:" in front gives the token a different hash from the secret, though both come from
// the same client id.
Map pushQuery(const std::string& secret, const std::string& clientId) {
    return {{"secret", secret},
            {"enabled", true},
            {"token", pushSecret("token:" + clientId)},
            {"environment", "development"},
            {"completion", true},
            {"action", true},
            {"failure", true}};
}

Map createMembers(const std::string& clientId, const QString& project) {
    Map members = testing_phone::createAgentRequest(project);
    // Fixed for the client. When the answer to a create is lost and prepare() asks again, the
    // second request carries the same key as the first.
    members["idempotencyKey"] = "create-" + clientId;
    return members;
}

Map imageGrant(quint16 port, const Map& described) {
    const std::string id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    // The headers repeat the size, MD5 and type that the desktop described, so the upload has to
    // match the picture described before.
    return {{"uploadUrl", "https://127.0.0.1:" + std::to_string(port) + "/images/" + id +
                              "/upload?signature=loopback"},
            {"id", id},
            {"expiresAt", QDateTime::currentMSecsSinceEpoch() + 60'000},
            {"headers", Map{{"Content-Length", std::to_string(described.at("size").as_int64())},
                            {"Content-MD5", described.at("md5")},
                            {"Content-Type", described.at("mime")}}}};
}

// What keeps a busy agent busy, as the desktop reports it: its turn and what it waits for.
std::string busyDetail(const Map& agent) {
    // Starts with a space or a comma so that it can follow a status, as in "running in turn t1,
    // waiting for approval a7 (shell)". Empty when neither a turn nor a request is there.
    std::string detail;
    if (const Map* active = platform::jsonObject(agent, "activeTurn"))
        detail += " in turn " + textOf(*active, "turnId");
    if (const json::array* pending = platform::jsonArray(agent, "pendingPermissions")) {
        for (const json::value& entry : *pending) {
            if (!entry.is_object())
                continue;
            const Map& request = entry.get_object();
            detail += ", waiting for " + textOf(request, "kind") + " " + textOf(request, "id") +
                      " (" + textOf(request, "name") + ")";
        }
    }
    return detail;
}

// A 1x1 PNG followed by `size` bytes in all: what follows the image's end is ignored by its
// readers, and makes an upload of several frames.
QByteArray paddedPng(int size) {
    QByteArray png = QByteArray::fromBase64("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQV"
                                            "R42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==");
    // Clamped at 0: a size below that of the image itself gives the bare image.
    png.append(QByteArray(std::max<qsizetype>(0, size - png.size()), '\0'));
    return png;
}

} // namespace

// Rounded down, so 90 seconds into the run is still minute 1.
int SoakWorld::minute() const {
    return int(std::chrono::duration_cast<std::chrono::minutes>(Clock::now() - started).count());
}

SoakPhone::SoakPhone(SoakWorld& world, int number, std::string clientId, QString project,
                     const testing_phone::PhoneOffer& offer)
    : m_world(world)
    , m_number(number)
    , m_clientId(std::move(clientId))
    , m_project(std::move(project)) {
    // Made in the body and not in the list above, because phoneOptions() reads the number and the
    // client id, which must be set first.
    m_phone = std::make_unique<testing_phone::PhoneSimulator>(offer, phoneOptions());
}

SoakPhone::~SoakPhone() = default;

testing_phone::PhoneOptions SoakPhone::phoneOptions() const {
    testing_phone::PhoneOptions options;
    options.clientId = m_clientId;
    options.timeout = answerLimit;
    // Every third phone speaks base64 text frames, as some phones do.
    options.binaryCiphertext = m_number % 3 != 0;
    options.sendBinary = m_number % 3 != 0;
    // Goes by 2 while the frame kind goes by 3, so both kinds of frame occur on both platforms:
    // phone 3 is an android with text frames, phone 6 an ios one.
    options.clientPlatform = m_number % 2 == 0 ? "ios" : "android";
    return options;
}

void SoakPhone::close() {
    m_phone->close();
}

// Sorts a failure into excused or failed. The caller passes the drop counter as it was before the
// request, so a drop that came and went in between still excuses it.
void SoakPhone::noteFailure(const std::string& what, const std::string& code, int edgesBefore) {
    const bool excused =
        m_revoking || revoked() || m_world.relayDown || m_world.dropEdges != edgesBefore;
    if (excused) {
        ++m_world.requests.excused;
        ++m_world.excusedFailures[what + " " + code];
        return;
    }
    // Printed at once as well as counted, so that the minute can be matched with the desktop's
    // log.
    ++m_world.requests.failed;
    ++m_world.failures[what + " " + code];
    std::cout << "  ! minute " << m_world.minute() << ": " << m_clientId << ' ' << what
              << " failed: " << code << std::endl;
}

void SoakPhone::noteStuck(const std::string& status, const Map& agent) {
    // Minutes of it are no relay drop's doing, whatever the relay does at this moment.
    const std::string what = "agent stays " + status;
    ++m_world.requests.failed;
    // The turn and the waiting requests go to the printed line but not into the key, so repeats
    // add up under one entry of the summary.
    ++m_world.failures[what + " stuck"];
    std::cout << "  ! minute " << m_world.minute() << ": " << m_clientId << ' ' << what
              << " (agent " << m_agentId << busyDetail(agent) << ")" << std::endl;
}

// Sends one request and counts how it went. Nothing comes back when it failed, and the failure is
// then already noted, so callers must not note it again. An answer that says no still counts as
// answered here; judging its contents is left to the caller.
QCoro::Task<std::optional<Map>> SoakPhone::ask(std::string type, Map members) {
    const int edges = m_world.dropEdges;
    std::string code;
    try {
        auto asking = m_phone->request(type, std::move(members));
        Map answer = co_await std::move(asking);
        ++m_world.requests.answered;
        co_return answer;
    } catch (const testing_phone::PhoneError& error) {
        code = error.code();
    }
    noteFailure(type, code, edges);
    co_return std::nullopt;
}

// True with the connection open and a pump running on it; false once the time is up or the phone
// is revoked. Other failures are noted and tried again after a pause.
QCoro::Task<bool> SoakPhone::connect(Clock::time_point until) {
    // The pump of the last connection ends with it; a new one starts after the hello.
    if (m_pump) {
        // run() comes here with the connection closed, which is what lets the old pump end. On an
        // open one this would go on waiting.
        auto ending = *m_pump;
        co_await ending;
        m_pump.reset();
    }
    while (Clock::now() < until && !revoked()) {
        const int edges = m_world.dropEdges;
        // Kept for after the handler, since a co_await, as in the pause below, is not allowed
        // inside a catch.
        std::string code;
        try {
            auto pairing = m_phone->pair();
            co_await std::move(pairing);
            m_pump = platform::share(pump(m_phone.get()));
            co_return true;
        } catch (const testing_phone::PhoneError& error) {
            code = error.code();
        }
        // No use trying again: the desktop has dropped this client. It counts as a failure if
        // nobody told the phone to expect it.
        if (code == "connection_revoked") {
            m_revokedSeen = true;
            if (!m_revoking)
                noteFailure("hello", code, edges);
            co_return false;
        }
        noteFailure("pairing", code, edges);
        auto pause = platform::sleepFor(reconnectPause);
        co_await std::move(pause);
    }
    co_return false;
}

// Takes the phone as a parameter because handOff() puts another one into m_phone while this loop
// still has to finish on the old one. Whoever owns the phone must keep it alive until the loop has
// ended.
QCoro::Task<void> SoakPhone::pump(testing_phone::PhoneSimulator* phone) {
    while (phone->isOpen()) {
        std::optional<Map> message;
        try {
            auto next = phone->nextMessage();
            message = co_await std::move(next);
        } catch (const testing_phone::PhoneError&) {
            // A quiet minute or the end of the connection: the loop's test tells which.
        }
        if (message) {
            auto handling = onMessage(std::move(*message));
            co_await std::move(handling);
        }
    }
    // A turn that is being waited for will send nothing more here, so turnEnd() is woken to see
    // that the connection is closed.
    m_wake.complete();
}

// The pump waits for this before it takes the next message, so messages are handled one at a time
// and in order.
QCoro::Task<void> SoakPhone::onMessage(Map message) {
    const std::string type = textOf(message, "type");
    const Map* payload = platform::jsonObject(message, "payload");
    if (type == "connection.revoked") {
        m_revokedSeen = true;
        m_wake.complete();
        co_return;
    }
    // Also drops what comes before the phone knows its agent's id.
    if (!payload || m_agentId.empty() || textOf(*payload, "agentId") != m_agentId)
        co_return;
    if (type == "agent_attention_required") {
        const std::string reason = textOf(*payload, "reason");
        // The reasons that end a turn; attention for another reason must not wake turnEnd() with a
        // wrong result.
        if (reason == "finished" || reason == "error") {
            // A count and not a flag: runTurn() notes it before sending, so an end that arrives
            // before the wait begins is not lost.
            ++m_finished;
            m_lastEnd = reason;
            m_wake.complete();
        }
    } else if (type == "agent_permission_request") {
        const Map* request = platform::jsonObject(*payload, "request");
        if (!request || !request->contains("id"))
            co_return;
        auto answering = allow(request->at("id"), false);
        co_await std::move(answering);
    }
}

// Answers one approval. The same one can turn up twice, from its event and from reading the agent,
// so ids already answered and ids being answered are passed over.
QCoro::Task<void> SoakPhone::allow(json::value requestId, bool readBack) {
    // As JSON text, a number and a string with the same digits stay different keys.
    const std::string key = platform::dumpJson(requestId);
    if (m_allowed.contains(key) || !m_allowing.insert(key).second)
        co_return;
    auto answering = ask("agent_permission_response",
                         testing_phone::permissionResponse(m_agentId, requestId, "allow"));
    const std::optional<Map> answer = co_await std::move(answering);
    // Taken out whatever the outcome. After a failure the id is in neither set, so the next
    // reading of the agent tries it again.
    m_allowing.erase(key);
    if (answer) {
        m_allowed.insert(key);
        ++m_world.approvals;
        m_world.approvalsReadBack += readBack ? 1 : 0;
    }
}

// Nothing when the request failed, an empty map when the answer held no agent; turn() and
// agentStatus() tell the two apart or join them as they need.
QCoro::Task<std::optional<Map>> SoakPhone::readAgent() {
    auto fetching = ask("fetch_agent_request", Map{{"agentId", m_agentId}});
    const std::optional<Map> fetched = co_await std::move(fetching);
    if (!fetched)
        co_return std::nullopt;
    const Map* agent = platform::jsonObject(*fetched, "agent");
    if (!agent)
        co_return Map();
    // An approval whose event, or whose answer, went with a dropped connection is still on the
    // agent: the app shows it there, and the person answers it.
    std::vector<json::value> approvals;
    if (const json::array* pending = platform::jsonArray(*agent, "pendingPermissions"))
        for (const json::value& entry : *pending)
            if (entry.is_object() && textOf(entry.get_object(), "kind") == "approval" &&
                entry.get_object().contains("id"))
                approvals.push_back(entry.get_object().at("id"));
    for (json::value& requestId : approvals) {
        auto answering = allow(std::move(requestId), true);
        co_await std::move(answering);
    }
    // This is the agent as it was before the answers above, so it can still show approvals that
    // were just given.
    co_return *agent;
}

// Called before each action and quick once all is set up. What failed is tried again the next
// time; without an agent the round is skipped.
QCoro::Task<bool> SoakPhone::prepare() {
    if (m_agentId.empty()) {
        auto creating = ask("agent.create.request", createMembers(m_clientId, m_project));
        const std::optional<Map> created = co_await std::move(creating);
        if (!created)
            co_return false;
        const Map* agent = platform::jsonObject(*created, "agent");
        // The request itself succeeded, so ask() noted no failure; an answer without an id is
        // noted here.
        if (!agent || textOf(*agent, "id").empty()) {
            noteFailure("agent.create.request", "no agent", m_world.dropEdges);
            co_return false;
        }
        m_agentId = textOf(*agent, "id");
        m_projectId = textOf(*agent, "projectId");
        m_world.agents.push_back(m_agentId);
    }
    // Half the phones take pushes.
    if (!m_pushRegistered && m_number % 2 == 1) {
        auto registering = provider("pelvaro-apns", pushQuery(pushSecret(m_clientId), m_clientId));
        const std::optional<Map> answer = co_await std::move(registering);
        // Stays false after a failure, so the next round registers again. The phone goes on
        // without pushes meanwhile, and this does not make prepare() fail.
        m_pushRegistered = answer && textOf(*answer, "status") == "ready";
        if (answer && !m_pushRegistered)
            noteFailure("push registration", platform::dumpJson(*answer), m_world.dropEdges);
    }
    co_return true;
}

// Phone 1 starts after a quarter of a second and phone 8 after two seconds.
QCoro::Task<void> SoakPhone::run(Clock::time_point until) {
    // Phones start apart, as people do.
    auto stagger = platform::sleepFor(std::chrono::milliseconds(250 * m_number));
    co_await std::move(stagger);
    // The step goes up even when prepare() failed, so a round that was skipped also skips its
    // action.
    for (int step = 0; Clock::now() < until && !revoked(); ++step) {
        if (!m_phone->isOpen()) {
            // A closed connection is met here at the next round, whether a drop closed it or
            // leave() did.
            auto connecting = connect(until);
            if (!co_await std::move(connecting))
                break;
            // Subscriptions belong to a connection.
            m_subscribed = false;
            // What the agent did while the phone was away.
            if (!m_agentId.empty()) {
                // Called for its side effect: it answers approvals that came while the phone was
                // away. The agent it returns is not used.
                auto reading = readAgent();
                co_await std::move(reading);
            }
        }
        auto preparing = prepare();
        if (co_await std::move(preparing)) {
            // The number shifts the cycle, so phones do different things at the same time: phone 1
            // begins with a workspace read and phone 8 with a turn.
            auto acting = act(step + m_number);
            co_await std::move(acting);
        }
        auto pause = platform::sleepFor(m_world.pace);
        co_await std::move(pause);
    }
    // The pump of an open connection would not end. That connection is left open so that the
    // agents can still be asked about after the run, until close() is called.
    if (m_pump && !m_phone->isOpen()) {
        auto ending = *m_pump;
        co_await ending;
    }
    // Their pumps point at these phones, so each must have ended before the phones can go.
    for (auto& [retired, pumping] : m_retired) {
        retired->close();
        auto ending = pumping;
        co_await ending;
    }
}

// Eight steps make a round, three of them turns. The last step of a round changes from round to
// round: step 7 is a heartbeat, 15 leaves, 23 hands off, 31 leaves in mid-upload, and 39 is a
// heartbeat again.
QCoro::Task<void> SoakPhone::act(int step) {
    switch (step % 8) {
    case 0:
        co_await turn(TurnKind::Plain);
        break;
    case 1:
        co_await readWorkspace();
        break;
    case 2:
        co_await readTimeline();
        break;
    case 3:
        co_await turn(TurnKind::WithUpload);
        break;
    case 4:
        co_await speechVocabulary();
        break;
    case 5:
        co_await turn(TurnKind::Approval);
        break;
    case 6:
        co_await describeAndUploadImage();
        break;
    default:
        // Rounds of a phone's life: it is put away, it changes networks (the new connection
        // arrives before the old one is gone), it loses its network in the middle of an upload.
        switch ((step / 8) % 4) {
        case 1:
            co_await leave();
            break;
        case 2:
            co_await handOff();
            break;
        case 3:
            co_await leaveMidUpload();
            break;
        default:
            co_await heartbeat();
            break;
        }
        break;
    }
}

// Starts a turn if the agent is idle; otherwise this step passes without one. It also keeps the
// time for which the agent has been found busy.
QCoro::Task<void> SoakPhone::turn(TurnKind kind) {
    // A turn that a relay drop cut off may still run: the next one waits for it.
    auto reading = readAgent();
    const std::optional<Map> read = co_await std::move(reading);
    if (!read)
        co_return;
    const std::string status = read->empty() ? std::string("missing") : textOf(*read, "status");
    if (status != "idle") {
        // No turn of the soak runs for minutes: an agent that stays busy is stuck.
        if (!m_busySince)
            m_busySince = Clock::now();
        else if (Clock::now() - *m_busySince > stuckLimit) {
            // The time starts afresh afterwards, so an agent that stays stuck is counted once per
            // limit and not at every step.
            noteStuck(status, *read);
            m_busySince.reset();
        }
        co_return;
    }
    m_busySince.reset();
    if (kind != TurnKind::Approval) {
        co_await runTurn(kind);
        co_return;
    }
    // Approvals take the model's scripted replies one turn at a time; other turns run beside
    // them on the fallback reply, or take a scripted one and are asked for an approval instead.
    auto running = m_world.turns.run([this, kind] { return runTurn(kind); });
    co_await std::move(running);
}

// Sends one message, with uploads or scripted replies when asked, and waits for its turn to end.
// The caller has seen that the agent is idle.
QCoro::Task<void> SoakPhone::runTurn(TurnKind kind) {
    // An approval turn may have waited for its place behind those of other phones, and the
    // connection may have gone meanwhile.
    if (!m_phone->isOpen())
        co_return;
    // leaveMidUpload() counts on the same number, so the messages of a phone can skip one.
    const int number = ++m_messages;
    const std::string text =
        "soak " + m_clientId + " message " + std::to_string(number) + " at " + nowText();
    Map members = testing_phone::sendMessageRequest(m_agentId, text,
                                                    m_clientId + "-" + std::to_string(number));
    if (kind == TurnKind::WithUpload) {
        const QByteArray notes =
            QByteArray("Notes of ") + QByteArray::fromStdString(text) + QByteArray(512, 'n');
        testing_phone::PhoneUpload image =
            testing_phone::uploadOf("photo.png", "image/png", paddedPng(20 * 1024));
        // In frames of 8 KiB the 20 KiB picture takes three: 8, 8 and 4.
        image.frameBytes = 8 * 1024;
        json::array attachments;
        std::vector<testing_phone::PhoneUpload> uploads;
        uploads.push_back(testing_phone::uploadOf("notes.txt", "text/plain", notes));
        uploads.push_back(std::move(image));
        // One after the other; the first that fails ends the turn, and the message is not sent.
        for (testing_phone::PhoneUpload& upload : uploads) {
            const int edges = m_world.dropEdges;
            std::string code;
            try {
                auto uploading = m_phone->upload(std::move(upload));
                const Map file = co_await std::move(uploading);
                ++m_world.requests.answered;
                attachments.push_back(file);
            } catch (const testing_phone::PhoneError& error) {
                code = error.code();
            }
            if (!code.empty()) {
                // The files before the failed one did arrive: if the notes went through and the
                // picture did not, this adds 1.
                m_world.unsentUploads += std::int64_t(attachments.size());
                noteFailure("file.upload.request", code, edges);
                co_return;
            }
        }
        members["attachments"] = std::move(attachments);
    }
    if (kind == TurnKind::Approval) {
        // Both replies are lined up before the message goes out, because the model may be asked as
        // soon as it is accepted: first the command that needs the approval, then the text for
        // after it ran.
        m_world.models->replyFunctionCall(
            QStringLiteral("echo soak-approved-%1").arg(QString::fromStdString(m_clientId)));
        m_world.models->replyText(
            QStringLiteral("The command ran. ![chart](%1)").arg(QString::fromLatin1(chartPath)));
    }
    // Before sending, since the end of a short turn can come in ahead of the answer to the send.
    const int before = m_finished;
    const int edges = m_world.dropEdges;
    // Counted now because the members are moved into the request below, and the pointer is of no
    // use after that.
    const json::array* attached = platform::jsonArray(members, "attachments");
    const std::int64_t uploads = attached ? std::int64_t(attached->size()) : 0;
    auto sending = ask("send_agent_message_request", std::move(members));
    const std::optional<Map> sent = co_await std::move(sending);
    // When no answer came, the desktop may have accepted the message all the same. Its uploads are
    // counted as left behind even so, which can raise the bound on the uploads folder but not
    // lower it.
    if (!sent || platform::jsonBool(*sent, "accepted") != true) {
        // Uploads that no accepted message released stay until their lifetime ends.
        m_world.unsentUploads += uploads;
        // Without an answer ask() has noted the failure already.
        if (sent)
            noteFailure("send_agent_message_request", platform::dumpJson(*sent), edges);
        co_return;
    }
    // Recorded once the desktop has accepted it: these are the texts that must be found again
    // after the restart.
    m_world.messages[m_agentId].push_back(text);
    ++m_world.acceptedSends;
    auto ending = turnEnd(before, turnLimit);
    const std::optional<std::string> end = co_await std::move(ending);
    if (end == "finished") {
        ++m_world.finishedTurns;
    } else {
        // Uses the counter from before the send, so a drop at some point in the turn excuses a
        // missing end.
        noteFailure("turn", end ? *end : std::string("no end"), edges);
    }
}

// Waits until m_finished moves on from the given count and returns how the turn ended. Nothing
// comes back when the connection closed or the limit passed.
QCoro::Task<std::optional<std::string>> SoakPhone::turnEnd(int finishedBefore,
                                                           std::chrono::milliseconds limit) {
    const platform::Stopwatch watch;
    while (m_finished == finishedBefore) {
        const auto left = limit - watch.elapsed();
        if (!m_phone->isOpen() || left.count() <= 0)
            co_return std::nullopt;
        // A completion that is done stays done: the wait below would return at once and the loop
        // would spin.
        if (m_wake.isDone())
            m_wake = platform::Completion<void>();
        // A second at the longest, so the connection and the limit are looked at again even if no
        // wake comes.
        auto woken =
            platform::sleepFor(std::min<std::chrono::milliseconds>(left, 1000ms), m_wake.future());
        co_await std::move(woken);
    }
    co_return m_lastEnd;
}

// Several of the desktop's features share this one request: the id stands in the place of a
// provider, and the query travels as JSON inside a string. What the answer holds depends on the
// id.
QCoro::Task<std::optional<Map>> SoakPhone::provider(const char* id, const Map& query) {
    auto asking = ask("fetch_recent_provider_sessions_request",
                      Map{{"providers", json::array{id}}, {"query", platform::dumpJson(query)}});
    co_return co_await std::move(asking);
}

QCoro::Task<void> SoakPhone::readWorkspace() {
    // Changes with the number of messages, so a phone reads both a text and a picture over the
    // run.
    const char* path = (m_messages % 2 == 0) ? "notes.txt" : chartPath;
    const int edges = m_world.dropEdges;
    auto reading = ask("file_explorer_request", Map{{"mode", "file"},
                                                    {"cwd", m_project.toStdString()},
                                                    {"path", path},
                                                    {"agentId", m_agentId}});
    const std::optional<Map> read = co_await std::move(reading);
    // Cut to 200 characters, as the text becomes a key in the summary.
    if (read && !platform::jsonObject(*read, "file"))
        noteFailure("file_explorer_request", platform::dumpJson(*read).substr(0, 200), edges);
}

QCoro::Task<void> SoakPhone::readTimeline() {
    // Turns about: one call subscribes to the agent, and the next sends an empty list to end that.
    // After a reconnect run() sets it to false, so the next call subscribes.
    m_subscribed = !m_subscribed;
    json::array watched;
    if (m_subscribed)
        watched.push_back(json::value(m_agentId));
    auto subscribing =
        ask("agent.timeline.set_subscription.request", Map{{"agentIds", std::move(watched)}});
    co_await std::move(subscribing);
    auto reading = ask("fetch_agent_timeline_request", Map{{"agentId", m_agentId}, {"limit", 50}});
    co_await std::move(reading);
}

QCoro::Task<void> SoakPhone::speechVocabulary() {
    const int edges = m_world.dropEdges;
    auto asking = provider("pelvaro-speech-vocabulary",
                           Map{{"projectId", m_projectId}, {"cwd", m_project.toStdString()}});
    const std::optional<Map> vocabulary = co_await std::move(asking);
    if (!vocabulary)
        co_return;
    // The project's manifests name packages, so an empty list is a failure and not a valid answer.
    const json::array* terms = platform::jsonArray(*vocabulary, "terms");
    if (!terms || terms->empty() || vocabulary->contains("vocabularyError"))
        noteFailure("speech vocabulary", platform::dumpJson(*vocabulary).substr(0, 200), edges);
}

QCoro::Task<void> SoakPhone::describeAndUploadImage() {
    // The agent names the chart in its replies once it has finished a turn.
    if (m_finished == 0)
        co_return;
    const int edges = m_world.dropEdges;
    // Two requests: the first returns a token with the picture's size, MD5 and type, and the
    // second hands that token back with a grant that says where to put the picture.
    auto describing =
        provider("pelvaro-images",
                 Map{{"agentId", m_agentId}, {"action", "describe"}, {"source", chartPath}});
    const std::optional<Map> described = co_await std::move(describing);
    if (!described)
        co_return;
    if (!described->contains("token") || !described->contains("md5")) {
        noteFailure("image describe", platform::dumpJson(*described).substr(0, 200), edges);
        co_return;
    }
    const Map grant = imageGrant(m_world.objectStorePort, *described);
    auto uploading = provider("pelvaro-images", Map{{"agentId", m_agentId},
                                                    {"action", "upload"},
                                                    {"token", described->at("token")},
                                                    {"grant", grant}});
    const std::optional<Map> uploaded = co_await std::move(uploading);
    if (!uploaded)
        co_return;
    if (platform::jsonBool(*uploaded, "uploaded") == true)
        ++m_world.imageUploads;
    else
        noteFailure("image upload", platform::dumpJson(*uploaded).substr(0, 200), edges);
}

// Closes the connection and waits, up to answerLimit, until it is seen to be closed. The next
// round of run() connects again.
QCoro::Task<void> SoakPhone::leave() {
    m_phone->close();
    const platform::Stopwatch watch;
    while (m_phone->isOpen() && watch.elapsed() < answerLimit) {
        auto pause = platform::sleepFor(50ms);
        co_await std::move(pause);
    }
    // Counts the times a phone left by itself; connections lost to a relay drop do not pass
    // through here.
    ++m_world.reconnects;
}

QCoro::Task<std::string> SoakPhone::agentStatus() {
    auto reading = readAgent();
    const std::optional<Map> read = co_await std::move(reading);
    if (!read || read->empty())
        co_return std::string("unknown");
    const std::string status = textOf(*read, "status");
    // Plain "idle" must stay bare, because agentsSettle() compares with it. Other states get the
    // details that go into its report.
    co_return status == "idle" ? status : status + busyDetail(*read);
}

// Pairs a second connection for the same client while the first is still open, then moves over to
// it. If the pairing fails, the phone stays on the connection it had.
QCoro::Task<void> SoakPhone::handOff() {
    auto next = std::make_unique<testing_phone::PhoneSimulator>(m_phone->offer(), phoneOptions());
    // Makes the desktop know the client again. If it answers with a new token, it took the phone
    // for a new one, and the hand-off counts as failed.
    next->setConnectionToken(m_phone->connectionToken());
    const int edges = m_world.dropEdges;
    std::string code;
    try {
        auto pairing = next->pair();
        const Map info = co_await std::move(pairing);
        if (info.contains("connectionToken"))
            code = "paired anew";
    } catch (const testing_phone::PhoneError& error) {
        code = error.code();
    }
    if (!code.empty()) {
        noteFailure("hand-off hello", code, edges);
        co_return;
    }
    // Phones whose pump is still running must stay, since the pump points at them.
    std::erase_if(m_retired, [](const auto& retired) { return retired.second.isDone(); });
    // Started while next still owns the phone; the exchange below leaves it empty.
    auto pumping = platform::share(pump(next.get()));
    // The old phone goes with its own pump, so that the end of run() can wait for the two
    // together.
    m_retired.emplace_back(std::exchange(m_phone, std::move(next)), *m_pump);
    m_pump = pumping;
    // Closed last, so the client has a connection throughout.
    m_retired.back().first->close();
    ++m_world.handOffs;
}

QCoro::Task<void> SoakPhone::leaveMidUpload() {
    const std::string requestId = m_clientId + "-cut-" + std::to_string(++m_messages);
    testing_phone::PhoneUpload upload =
        testing_phone::uploadOf("photo.png", "image/png", paddedPng(64 * 1024));
    upload.requestId = requestId;
    Map begin = testing_phone::uploadBeginMembers(upload);
    begin["type"] = "file.upload.request";
    // Sent without waiting for an answer, because the upload is not going to be finished.
    m_phone->sendMessage(begin);
    m_phone->sendUploadFrame(
        testing_phone::uploadStartFrame(requestId, testing_phone::uploadHeader(upload)));
    // A quarter of the 64 KiB, so the desktop is left with an upload that has begun and cannot be
    // complete.
    m_phone->sendUploadFrame(testing_phone::uploadDataFrame(requestId, upload.read(0, 16 * 1024)));
    // Time for the desktop to open the upload and write the first bytes.
    auto pause = platform::sleepFor(500ms);
    co_await std::move(pause);
    co_await leave();
    ++m_world.cutUploads;
}

QCoro::Task<void> SoakPhone::heartbeat() {
    // Most phones are away; the others were left open on their agent minutes ago. No phone shows
    // a notice in the app then, so every finished turn is pushed to the registered phones.
    const bool open = m_number % 4 == 0;
    // Phones 4, 8 and so on report themselves open, last used five minutes ago. They have even
    // numbers, while prepare() registers the odd ones for pushes.
    Map message{{"appVisible", open}, {"lastActivityAt", open ? minutesAgo(5) : nowText()}};
    if (open)
        message["focusedAgentId"] = m_agentId;
    auto beating = ask("client_heartbeat", std::move(message));
    co_await std::move(beating);
    auto listing = ask("fetch_agent_history_request", Map{});
    co_await std::move(listing);
}

} // namespace soak
