#include "tolvane/session/agent_factory.h"
#include "tolvane/session/turn_engine.h"

#include "marquell/session_titles.h"
#include "marquell/thread_items.h"
#include "platform/text.h"
#include "tolvane/codex/codex_rpc_exception.h"
#include "tolvane/session/history_reader.h"
#include "tolvane/session/runtime_exception.h"
#include "tolvane/session/session_helpers.h"
#include "tolvane/session/session_service.h"
#include "tolvane/session/session_texts.h"

#include <QLoggingCategory>
#include <QString>

#include <exception>

namespace tolvane::session {

Q_LOGGING_CATEGORY(agentFactoryLog, "pelvaro.session.agents")

namespace json = platform::json;
using Map = AgentFactory::Map;

namespace {

constexpr const char* defaultTitle = texts::newSessionTitle;
constexpr std::size_t maxTitleUnits = 500;
constexpr std::size_t maxThreadIdUnits = 200;

// Every agent this system makes starts with these Codex settings.
void addStartSettings(Map& params) {
    params["approvalPolicy"] = "on-request";
    params["approvalsReviewer"] = "user";
    params["sandbox"] = "workspace-write";
}

Map startParams(const std::string& cwd, const json::value* model) {
    Map params{{"cwd", cwd}};
    addStartSettings(params);
    params["experimentalRawEvents"] = false;
    if (model && model->is_string())
        params["model"] = *model;
    return params;
}

Map forkParams(const std::string& threadId, const Map& forkPoint, const std::string& cwd) {
    Map params{{"threadId", threadId}};
    for (const auto& [key, value] : forkPoint)
        params[key] = value;
    params["cwd"] = cwd;
    addStartSettings(params);
    params["deferGoalContinuation"] = true;
    params["excludeTurns"] = true;
    return params;
}

json::array availableModes() {
    return {Map{{"id", "auto"}, {"label", "默认权限"}},
            Map{{"id", "full-access"}, {"label", "完全访问"}}};
}

Map persistence(const std::string& threadId) {
    return {{"nativeHandle", threadId}, {"sessionId", threadId}};
}

// Text of at most 500 code units, else none: what a fork takes from Codex or its source.
std::optional<std::string> metadataString(const Map& map, std::string_view key) {
    const json::string* text = platform::jsonString(map, key);
    if (!text || platform::utf16Length(*text) > maxTitleUnits)
        return std::nullopt;
    return std::string(*text);
}

json::value orNull(const std::optional<std::string>& text) {
    return text ? json::value(*text) : json::value(nullptr);
}

// The record's members, in the order of a newly created record.
Map agentRecord(const std::string& id, const std::string& title, const char* titleSource,
                const Map& project, json::value model, json::value thinkingOptionId,
                json::array features, const std::string& threadId) {
    const std::string time = now();
    Map record{{"id", id}, {"provider", "codex"}, {"title", title}};
    if (titleSource)
        record["titleSource"] = titleSource;
    record["cwd"] = project.at("projectRootPath");
    record["projectId"] = project.at("projectId");
    record["model"] = std::move(model);
    record["thinkingOptionId"] = std::move(thinkingOptionId);
    record["createdAt"] = time;
    record["updatedAt"] = time;
    record["archivedAt"] = nullptr;
    record["lastUserMessageAt"] = nullptr;
    record["status"] = "idle";
    record["activeTurn"] = nullptr;
    record["pendingPermissions"] = json::array();
    record["currentModeId"] = "auto";
    record["availableModes"] = availableModes();
    record["features"] = std::move(features);
    record["persistence"] = persistence(threadId);
    return record;
}

json::array createdFeatures() {
    return {Map{{"id", "fast_mode"}, {"value", false}}};
}

// A fork keeps the tier its new thread runs with; the short form of the tier feature stays until
// the agent's next configuration or send rewrites it.
json::array forkedFeatures(const Map& answer) {
    const json::string* tier = platform::jsonString(answer, "serviceTier");
    json::array features{Map{{"id", "fast_mode"}, {"value", tier && *tier != "default"}}};
    if (tier)
        features.emplace_back(Map{{"id", "service_tier"}, {"value", *tier}});
    return features;
}

Map creationAnswer(Map agent) {
    return {{"agent", std::move(agent)}};
}

Map forkAnswer(Map agent, const std::string& sourceAgentId) {
    return {{"agent", std::move(agent)}, {"sourceAgentId", sourceAgentId}};
}

Map attemptRecord(const std::string& sourceAgentId, const std::string& sourceThreadId) {
    return {{"state", "attempting"},
            {"sourceAgentId", sourceAgentId},
            {"sourceNativeHandle", sourceThreadId},
            {"attemptedAt", now()}};
}

// Codex may or may not have made the fork: the key stays blocked.
void markForkUnknown(SessionStore& store, const std::string& forkKey) {
    if (Map* attempt = store.forks().find(forkKey)) {
        Map unknown = *attempt;
        unknown["state"] = "unknown";
        store.forks().insertOrAssign(forkKey, std::move(unknown));
    }
}

Map forkPointOf(const std::string& key, std::string_view turnId) {
    return {{key, turnId}};
}

// Where the fork begins: after the last finished turn; before the first turn when none has
// finished yet (the running turn is not copied); nowhere for a thread without turns.
Map chooseForkPoint(const Map& thread) {
    std::vector<const Map*> turns;
    if (const json::array* list = platform::jsonArray(thread, "turns"))
        for (const auto& turn : *list)
            if (turn.is_object())
                turns.push_back(&turn.get_object());
    const Map* finished = nullptr;
    for (const Map* turn : turns) {
        const json::string* status = platform::jsonString(*turn, "status");
        if (status && (*status == "completed" || *status == "interrupted" || *status == "failed"))
            finished = turn;
    }
    const Map* chosen = finished ? finished : (turns.empty() ? nullptr : turns.front());
    if (!chosen)
        return {};
    const json::string* id = platform::jsonString(*chosen, "id");
    if (!id || id->empty())
        throw RuntimeException("codex_history_unavailable");
    return forkPointOf(finished ? "lastTurnId" : "beforeTurnId", *id);
}

// The request's title, when present and not null: text, not blank, at most 500 code units.
std::optional<std::string> requestedTitle(const Map& message) {
    const json::value* title = message.if_contains("title");
    if (platform::isAbsentOrNull(title))
        return std::nullopt;
    if (!title->is_string() || platform::utf16Length(title->get_string()) > maxTitleUnits ||
        platform::toQString(title->get_string()).trimmed().isEmpty())
        throw RuntimeException("invalid_request");
    return std::string(title->get_string());
}

// Codex's answer describes the new thread only when it is idle under an id of its own.
std::string forkedThreadId(const Map& answer, const std::string& sourceThreadId) {
    const json::object* thread = platform::jsonObject(answer, "thread");
    const json::string* id = thread ? platform::jsonString(*thread, "id") : nullptr;
    const json::object* status = thread ? platform::jsonObject(*thread, "status") : nullptr;
    const json::string* type = status ? platform::jsonString(*status, "type") : nullptr;
    if (!id || id->empty() || platform::utf16Length(*id) > maxThreadIdUnits ||
        *id == sourceThreadId || !type || *type != "idle")
        throw RuntimeException("agent_fork_result_unknown");
    return std::string(*id);
}

// A blank name would leave the agent without a visible title while a better one exists.
std::optional<std::string> usableTitle(const Map& map, std::string_view key) {
    std::optional<std::string> text = metadataString(map, key);
    if (text && platform::toQString(*text).trimmed().isEmpty())
        return std::nullopt;
    return text;
}

// Asynchronous questions in the copied history were asked of the source: the new agent never
// raises them.
void resolveCopiedQuestions(SessionStore& store, const std::string& agentId, const Map& thread) {
    const json::array* turns = platform::jsonArray(thread, "turns");
    if (!turns)
        return;
    marquell::visitThreadItems(*turns, [&](const json::object&, const json::object& item) {
        const json::string* delivery = platform::jsonString(item, "delivery");
        const json::string* id = platform::jsonString(item, "id");
        if (delivery && *delivery == "async" && id)
            store.resolvedQuestions().insert(agentId + ":permission-" + std::string(*id));
        return false;
    });
}

void rememberStartedThread(SessionService& service, const std::string& agentId, const Map& answer) {
    // The turn engine keeps only a workspace-write policy, in the form every turn carries.
    if (const json::value* sandbox = answer.if_contains("sandbox"))
        service.turns().rememberWorkspacePolicy(agentId, *sandbox);
    service.live().resumedAgents.insert(agentId);
}

} // namespace

AgentFactory::AgentFactory(SessionService& service)
    : m_service(service) {}

AgentFactory::~AgentFactory() = default;

QCoro::Task<Map> AgentFactory::create(Map message, std::optional<std::string> creationKey) {
    const json::object* config = platform::jsonObject(message, "config");
    const json::string* provider = config ? platform::jsonString(*config, "provider") : nullptr;
    const json::string* cwd = config ? platform::jsonString(*config, "cwd") : nullptr;
    if (!provider || *provider != "codex" || !cwd)
        throw RuntimeException("invalid_config");
    const Map settings = *config;
    Map project = co_await m_service.registerProject(platform::toQString(*cwd));

    const std::string root(project.at("projectRootPath").as_string());
    Map params = startParams(root, settings.if_contains("model"));
    auto calling = m_service.codex().call("thread/start", std::move(params));
    Map answer = co_await std::move(calling);

    const json::object* thread = platform::jsonObject(answer, "thread");
    const json::string* threadText = thread ? platform::jsonString(*thread, "id") : nullptr;
    // An empty id would bind the agent to no thread at all.
    if (!threadText || threadText->empty())
        throw RuntimeException("agent_creation_unknown");
    const std::string threadId(*threadText);

    const json::value* name = thread->if_contains("name");
    const std::optional<std::string> nativeTitle =
        name ? marquell::nativeSessionTitle(*name) : std::nullopt;
    json::value model = platform::jsonValue(answer, "model");
    if (model.is_null())
        model = platform::jsonValue(settings, "model");
    const std::string agentId = newId();
    Map record =
        agentRecord(agentId, nativeTitle.value_or(defaultTitle), nativeTitle ? "provider" : nullptr,
                    project, std::move(model), platform::jsonValue(answer, "reasoningEffort"),
                    createdFeatures(), threadId);

    SessionStore& store = m_service.store();
    const SessionService::ChangeInFlight creating(m_service, agentId);
    store.agents().insertOrAssign(agentId, std::move(record));
    rememberStartedThread(m_service, agentId, answer);
    if (creationKey)
        store.creations().insertOrAssign(*creationKey, agentId);
    // An agent that cannot be kept leaves its new thread unused among the Codex sessions; its key
    // goes with it, so a retry creates an agent again.
    co_await m_service.saveOrUndo([this, &agentId] { m_service.forgetAgent(agentId); });

    const Map& saved = m_service.agent(agentId);
    m_service.changed(saved);
    co_return creationAnswer(Map(saved));
}

// A thread that Codex forgot had no turn to copy, and Codex cannot fork what it does not know.
QCoro::Task<SharedThread> AgentFactory::readSource(std::string sourceAgentId, Map source) {
    auto read = m_service.history().readNativeThread(SessionService::threadId(source));
    try {
        SharedThread thread = co_await std::move(read);
        co_return thread;
    } catch (const codex::CodexRpcException& error) {
        // Only a stored agent's record tells whether the thread ever had a turn.
        if (!m_service.store().agents().contains(sourceAgentId) ||
            !codexForgotThread(error, source))
            throw;
    }
    throw RuntimeException("agent_fork_source_empty");
}

QCoro::Task<Map> AgentFactory::fork(Map message, std::string forkKey) {
    const std::string sourceAgentId = requiredString(message, "sourceAgentId");
    SessionStore& store = m_service.store();
    if (const Map* attempt = store.forks().find(forkKey)) {
        const json::string* source = platform::jsonString(*attempt, "sourceAgentId");
        if (!source || *source != sourceAgentId)
            throw RuntimeException("idempotency_key_conflict");
        const json::string* state = platform::jsonString(*attempt, "state");
        const json::string* forked = platform::jsonString(*attempt, "agentId");
        if (!state || *state != "accepted" || !forked)
            throw RuntimeException("agent_fork_result_unknown");
        const std::string forkedId(*forked);
        Map agent = co_await m_service.resolveAgent(forkedId);
        co_return forkAnswer(std::move(agent), sourceAgentId);
    }

    Map source = co_await m_service.resolveAgent(sourceAgentId);
    const std::string sourceThreadId = SessionService::threadId(source);
    SharedThread thread = co_await readSource(sourceAgentId, source);

    const json::string* folder = platform::jsonString(source, "cwd");
    if (!folder)
        folder = platform::jsonString(*thread, "cwd");
    if (!folder)
        throw RuntimeException("invalid_project");
    Map project = co_await m_service.registerProject(platform::toQString(*folder));

    std::optional<std::string> title = requestedTitle(message);
    Map forkPoint = chooseForkPoint(*thread);

    // A fork key answers the same way after a restart only when its attempt was saved before
    // Codex could make the fork.
    store.forks().insertOrAssign(forkKey, attemptRecord(sourceAgentId, sourceThreadId));
    // Codex was not asked yet: an attempt that cannot be saved leaves the key free.
    co_await m_service.saveOrUndo([&store, &forkKey] { store.forks().erase(forkKey); });

    std::exception_ptr failure;
    try {
        Map answer =
            co_await completeFork(forkKey, sourceAgentId, std::move(source), std::move(thread),
                                  std::move(project), std::move(forkPoint), std::move(title));
        co_return answer;
    } catch (...) {
        failure = std::current_exception();
    }

    bool noEffect = false;
    try {
        std::rethrow_exception(failure);
    } catch (const codex::CodexRpcException& error) {
        noEffect = error.rejected();
    } catch (...) {
    }
    if (noEffect)
        store.forks().erase(forkKey);
    else
        markForkUnknown(store, forkKey);
    try {
        co_await store.save();
    } catch (const std::exception& error) {
        qCWarning(agentFactoryLog) << "the outcome of a failed fork was not saved:" << error.what();
    }
    std::rethrow_exception(failure);
}

QCoro::Task<Map> AgentFactory::completeFork(std::string forkKey, std::string sourceAgentId,
                                            Map source, SharedThread thread, Map project,
                                            Map forkPoint, std::optional<std::string> title) {
    const std::string sourceThreadId = SessionService::threadId(source);
    const std::string root(project.at("projectRootPath").as_string());
    Map params = forkParams(sourceThreadId, forkPoint, root);
    auto calling = m_service.codex().call("thread/fork", std::move(params));
    Map answer = co_await std::move(calling);
    const std::string threadId = forkedThreadId(answer, sourceThreadId);
    const Map& newThread = answer.at("thread").get_object();

    std::optional<std::string> chosenTitle = title;
    if (!chosenTitle)
        chosenTitle = usableTitle(newThread, "name");
    if (!chosenTitle)
        chosenTitle = usableTitle(source, "title");
    std::optional<std::string> model = metadataString(answer, "model");
    if (!model)
        model = metadataString(source, "model");
    std::optional<std::string> effort = metadataString(answer, "reasoningEffort");
    if (!effort)
        effort = metadataString(source, "thinkingOptionId");

    const std::string agentId = newId();
    Map record =
        agentRecord(agentId, chosenTitle.value_or(defaultTitle), title ? "user" : nullptr, project,
                    orNull(model), orNull(effort), forkedFeatures(answer), threadId);
    record["forkedFromAgentId"] = sourceAgentId;

    SessionStore& store = m_service.store();
    const SessionService::ChangeInFlight forking(m_service, agentId);
    resolveCopiedQuestions(store, agentId, *thread);
    store.agents().insertOrAssign(agentId, std::move(record));
    rememberStartedThread(m_service, agentId, answer);

    Map accepted = store.forks().find(forkKey) ? *store.forks().find(forkKey)
                                               : attemptRecord(sourceAgentId, sourceThreadId);
    accepted["state"] = "accepted";
    accepted["agentId"] = agentId;
    store.forks().insertOrAssign(forkKey, std::move(accepted));
    // Codex made the fork, so its key is unknown before the file follows memory again: it must not
    // answer for the agent that the undo forgets. The new thread stays unused among the Codex
    // sessions.
    co_await m_service.saveOrUndo([this, &store, &agentId, &forkKey] {
        m_service.forgetAgent(agentId);
        markForkUnknown(store, forkKey);
    });

    const Map& saved = m_service.agent(agentId);
    m_service.changed(saved);
    co_return forkAnswer(Map(saved), sourceAgentId);
}

} // namespace tolvane::session
