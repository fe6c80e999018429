/*
 * Tells which Codex models, thinking options and service tiers a project folder offers, and writes
 * a chosen configuration into an agent's record. A list request queues in one lane, picks the main
 * client or the folder's own, collects the model pages and then up to two sources of saved
 * defaults, and merges them into one reply. A configuration is checked against such a reply before
 * the record is touched. Folder clients are kept in creation order; whatever drops one must also
 * drop its refusal watch, which is keyed by the client's address.
 */
#include "tolvane/session/model_catalog.h"

#include "marquell/service_tiers.h"
#include "platform/async/shared_task.h"
#include "platform/text.h"
#include "platform/windows_path.h"
#include "tolvane/session/codex_pages.h"
#include "tolvane/session/project_registry.h"
#include "tolvane/session/runtime_exception.h"
#include "tolvane/session/session_helpers.h"
#include "tolvane/session/session_service.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace tolvane::session {

Q_LOGGING_CATEGORY(modelsLog, "pelvaro.session.models")

namespace json = platform::json;
using Map = ModelCatalog::Map;

namespace {

// Starts with NUL so that it can never be an agent id.
const std::string modelsLane("\0models", 7);

constexpr std::size_t maxSettingUnits = 500;

bool isTrue(const Map& map, std::string_view key) {
    const std::optional<bool> value = platform::jsonBool(map, key);
    return value && *value;
}

std::string textOr(const Map& map, std::string_view key, std::string fallback) {
    const json::string* value = platform::jsonString(map, key);
    return value ? std::string(*value) : std::move(fallback);
}

// A saved or offered setting: text of at most 500 code units, trimmed, neither empty nor
// "default".
std::optional<std::string> settingText(const json::value* value) {
    if (!value || !value->is_string())
        return std::nullopt;
    // Measured before trimming, so surrounding spaces count toward the limit.
    if (platform::utf16Length(value->get_string()) > maxSettingUnits)
        return std::nullopt;
    const QString trimmed = platform::toQString(value->get_string()).trimmed();
    if (trimmed.isEmpty() || trimmed == QStringLiteral("default"))
        return std::nullopt;
    return platform::toUtf8(trimmed);
}

// Gathers defaults from several replies in order of precedence. take() fills only what is still
// empty, so if the first reply gives a model but no effort, the second can add the effort and
// cannot replace the model.
struct SavedDefaults {
    std::optional<std::string> model;
    std::optional<std::string> effort;

    bool complete() const { return model && effort; }
    void take(const Map& result, std::string_view modelKey, std::string_view effortKey) {
        const json::object* config = platform::jsonObject(result, "config");
        if (!config)
            return;
        if (!model)
            model = settingText(config->if_contains(modelKey));
        if (!effort)
            effort = settingText(config->if_contains(effortKey));
    }
};

// A saved name may equal either the entry's id or its model name; the comparison is exact,
// including case.
bool namesModel(const json::object& model, const std::string& name) {
    for (std::string_view key : {"id", "model"}) {
        const json::string* value = platform::jsonString(model, key);
        if (value && *value == name)
            return true;
    }
    return false;
}

// An explicit null counts as absent. The result may refer to the fallback itself, so a fallback
// must outlive the use of the result; a temporary one serves only when the value is copied within
// the same expression.
const json::value& memberOr(const json::object& map, std::string_view key,
                            const json::value& fallback) {
    const json::value* value = map.if_contains(key);
    return platform::isAbsentOrNull(value) ? fallback : *value;
}

// Gives the options in the order Codex lists them and the default through `defaultOption`, null
// when nothing names one. With efforts "low" and "high" and a saved effort "max", the list becomes
// low, high, max and the default is "max".
json::array thinkingOptions(const json::object& model,
                            const std::optional<std::string>& savedEffort,
                            json::value& defaultOption) {
    std::vector<std::pair<std::string, json::value>> options;
    const json::value* efforts = model.if_contains("supportedReasoningEfforts");
    if (!platform::isAbsentOrNull(efforts)) {
        // A value of the wrong kind fails the whole model read, while a single unusable entry
        // inside the list is merely skipped.
        if (!efforts->is_array())
            throw malformedValue("supportedReasoningEfforts is not a list");
        for (const auto& entry : efforts->get_array()) {
            if (!entry.is_object())
                continue;
            const json::object& map = entry.get_object();
            const std::optional<std::string> effort =
                settingText(map.if_contains("reasoningEffort"));
            if (!effort)
                continue;
            const json::value* description = map.if_contains("description");
            json::value label =
                platform::isAbsentOrNull(description) ? json::value(*effort) : *description;
            // A repeated effort keeps its first place and takes the last label: high "A", low "B",
            // high "C" gives high "C", low "B".
            auto known = std::find_if(options.begin(), options.end(),
                                      [&](const auto& option) { return option.first == *effort; });
            if (known != options.end())
                known->second = std::move(label);
            else
                options.emplace_back(*effort, std::move(label));
        }
    }
    // The saved effort comes before the model's own default, and that before the first effort
    // offered.
    std::optional<std::string> chosen = savedEffort;
    if (!chosen)
        chosen = settingText(model.if_contains("defaultReasoningEffort"));
    if (!chosen && !options.empty())
        chosen = options.front().first;
    // The default must be one of the listed options, because configure() accepts only a thinking
    // option found in this list.
    if (chosen && std::none_of(options.begin(), options.end(),
                               [&](const auto& option) { return option.first == *chosen; }))
        options.emplace_back(*chosen, json::value(*chosen));
    defaultOption = chosen ? json::value(*chosen) : json::value(nullptr);

    json::array list;
    for (auto& [id, label] : options)
        list.push_back(json::object{{"id", id}, {"label", std::move(label)}});
    return list;
}

// `defaultKnown` may be true only when `saved.model` is set, since the name is then read without a
// check; modelListReply() keeps to this.
json::object modelEntry(const json::object& model, const SavedDefaults& saved, bool defaultKnown) {
    // Declared first because `modelName` may refer to it. An entry with neither an id nor a model
    // name therefore gets a null id.
    const json::value none;
    const json::value& modelName = memberOr(model, "model", none);
    bool isDefault = false;
    if (defaultKnown)
        isDefault = namesModel(model, *saved.model);
    else
        isDefault = isTrue(model, "isDefault");
    json::value defaultOption;
    json::array options = thinkingOptions(model, saved.effort, defaultOption);
    const json::value* tiers = model.if_contains("serviceTiers");
    return {{"id", memberOr(model, "id", modelName)},
            {"label", memberOr(model, "displayName", modelName)},
            {"isDefault", isDefault},
            {"defaultThinkingOptionId", std::move(defaultOption)},
            {"thinkingOptions", std::move(options)},
            {"serviceTiers", marquell::serviceTierOptions(tiers ? *tiers : none)}};
}

Map modelListReply(const json::array& models, const SavedDefaults& saved) {
    // The saved model decides only if the list contains it. A saved "m9" that is not listed leaves
    // this false, and the models' own isDefault flags stand. The whole list is searched before the
    // first entry is built, as a match further down also changes the entries above it.
    bool defaultKnown = false;
    if (saved.model)
        for (const auto& model : models)
            defaultKnown =
                defaultKnown || (model.is_object() && namesModel(model.get_object(), *saved.model));
    json::array entries;
    for (const auto& model : models)
        if (model.is_object())
            entries.push_back(modelEntry(model.get_object(), saved, defaultKnown));
    return {{"provider", "codex"}, {"models", std::move(entries)}};
}

Map listParams() {
    return {{"includeHidden", false}};
}

Map configReadParams(const std::string& cwd) {
    // Without a folder the member is left out altogether rather than sent as empty text.
    if (cwd.empty())
        return {};
    return {{"cwd", cwd}};
}

Map folderRequest(const json::value& cwd) {
    return {{"cwd", cwd}};
}

Map configuredAnswer(const Map& record) {
    return {{"accepted", true}, {"agent", record}};
}

// The first entry of a list of maps whose `id` equals `id`.
const json::object* entryWithId(const json::value* list, const json::value& id) {
    if (!list || !list->is_array())
        return nullptr;
    for (const auto& entry : list->get_array()) {
        if (!entry.is_object())
            continue;
        // An entry without an id is passed over even when the id looked for is null.
        const json::value* own = entry.get_object().if_contains("id");
        if (own && *own == id)
            return &entry.get_object();
    }
    return nullptr;
}

// The checks of a configuration that need no model list, and what it asks for.
struct ConfigRequest {
    json::object config;
    json::value requestedTier; // null when absent
    json::value fastSwitch;    // null when absent
    // True when the request names a model, a thinking option, a tier or a fast switch; only then
    // is the model list read and handed to configuredRecord().
    bool checksModel = false;
};

// Runs before any model read, so a request with bad settings or an unknown mode fails without
// asking Codex.
ConfigRequest readConfigRequest(const Map& message) {
    ConfigRequest request;
    const json::object* config = platform::jsonObject(message, "config");
    if (!config)
        throw RuntimeException("invalid_settings");
    request.config = *config;
    const json::value* modeId = config->if_contains("modeId");
    if (!platform::isAbsentOrNull(modeId)) {
        const bool known = modeId->is_string() && (modeId->get_string() == "auto" ||
                                                   modeId->get_string() == "full-access");
        if (!known)
            throw RuntimeException("permissions_unsupported");
    }
    // Both values are taken whatever their JSON kind; configuredRecord() judges them later.
    if (const json::object* features = platform::jsonObject(*config, "featureValues")) {
        if (const json::value* tier = features->if_contains("service_tier"))
            request.requestedTier = *tier;
        if (const json::value* fast = features->if_contains("fast_mode"))
            request.fastSwitch = *fast;
    }
    // A tier of any non-null kind asks for the check, so that a wrong kind is refused instead of
    // passed over. The fast switch counts only as a boolean.
    request.checksModel = platform::jsonString(*config, "modelId") ||
                          platform::jsonString(*config, "thinkingOptionId") ||
                          !request.requestedTier.is_null() || request.fastSwitch.is_bool();
    return request;
}

// Checks the request against the folder's model list and gives the record as it is to become.
// Changes nothing itself, so that a failure leaves the record as it was.
Map configuredRecord(const Map& record, const ConfigRequest& request, const Map* modelList) {
    // `modelList` may be null only when `checksModel` is false, because the branch below reads it
    // unchecked.
    const json::object& config = request.config;
    const json::object* model = nullptr;
    if (request.checksModel) {
        const json::value* models = modelList->if_contains("models");
        // The model to check against is the one asked for, else the record's present one, else the
        // first entry marked as default. A request that only turns on fast mode for an agent
        // without a model is thus checked against the default model, which is not written into the
        // record.
        json::value modelId = nullptr;
        const json::value* asked = config.if_contains("modelId");
        const json::value* current = record.if_contains("model");
        if (!platform::isAbsentOrNull(asked)) {
            modelId = *asked;
        } else if (!platform::isAbsentOrNull(current)) {
            modelId = *current;
        } else if (models && models->is_array()) {
            for (const auto& entry : models->get_array())
                if (entry.is_object() && isTrue(entry.get_object(), "isDefault")) {
                    modelId = memberOr(entry.get_object(), "id", json::value());
                    break;
                }
        }
        // A listed model can have a null id, so looking up null could match an entry that nobody
        // chose.
        if (!modelId.is_null())
            model = entryWithId(models, modelId);
        if (!model)
            throw RuntimeException("invalid_model");
        // The kind is tested before the lookup, and the later get_string() on the tier relies on
        // this test.
        if (!request.requestedTier.is_null() &&
            (!request.requestedTier.is_string() ||
             !entryWithId(model->if_contains("serviceTiers"), request.requestedTier)))
            throw RuntimeException("invalid_service_tier");
        const json::value* thinking = config.if_contains("thinkingOptionId");
        if (!platform::isAbsentOrNull(thinking) &&
            !entryWithId(model->if_contains("thinkingOptions"), *thinking))
            throw RuntimeException("invalid_effort");
    }

    // Changes go to a copy, which the caller stores only once this function has returned.
    Map updated = record;
    if (const json::string* modelId = platform::jsonString(config, "modelId"))
        updated["model"] = *modelId;
    if (const json::string* thinking = platform::jsonString(config, "thinkingOptionId"))
        updated["thinkingOptionId"] = *thinking;
    if (const json::string* modeId = platform::jsonString(config, "modeId"))
        updated["currentModeId"] = *modeId;
    if (model) {
        // An explicit tier wins over the fast switch, and without either the record's present tier
        // is applied again, now with the tiers of the model found above. A request with both tier
        // "x" and fast_mode false therefore sets "x".
        std::string tier;
        if (!request.requestedTier.is_null())
            tier = std::string(request.requestedTier.get_string());
        else if (request.fastSwitch.is_bool())
            tier = request.fastSwitch.get_bool() ? "fast" : "default";
        else
            tier = marquell::serviceTier(record);
        const json::value none;
        const json::value* tiers = model->if_contains("serviceTiers");
        marquell::setServiceTier(updated, tier, tiers ? *tiers : none);
    }
    return updated;
}

} // namespace

bool isLocalFolderPath(const QString& folder) {
    // A NUL would end the path early in C-style file calls, so the path used could differ from the
    // path checked.
    if (folder.isEmpty() || folder.contains(QChar(u'\0')))
        return false;
    // Must be tested apart, because Qt also calls "//server/share" an absolute path.
    if (platform::winpath::isUncOrDevice(folder))
        return false;
    // Qt reads ":/..." as a resource path and calls it absolute.
    if (folder.startsWith(QLatin1Char(':')))
        return false;
    return QDir::isAbsolutePath(folder);
}

QString resolveLocalFolder(const QString& folder) {
    if (!isLocalFolderPath(folder))
        throw RuntimeException("invalid_project");
    const QFileInfo info(folder);
    if (!info.isDir())
        throw RuntimeException("invalid_project");
    // Empty when the folder vanished since the test above. Resolving links makes different
    // spellings of one folder lead to the same client.
    QString resolved = info.canonicalFilePath();
    if (resolved.isEmpty())
        throw RuntimeException("invalid_project");
    return resolved;
}

ModelCatalog::ModelCatalog(SessionService& service, ProjectClientFactory projectClients)
    : m_service(service)
    , m_projectClients(std::move(projectClients)) {}

// The flag falls first: listeners hold their own share of it and test it before they touch the
// catalog, so one called during or after destruction does nothing.
ModelCatalog::~ModelCatalog() {
    *m_alive = false;
    for (auto& [client, watch] : m_withoutSavedDefaults)
        watch.cancel();
}

QCoro::Task<Map> ModelCatalog::models(Map message) {
    const json::value* provider = message.if_contains("provider");
    if (!platform::isAbsentOrNull(provider) &&
        !(provider->is_string() && provider->get_string() == "codex"))
        throw RuntimeException("unsupported_provider");
    const std::string folder = textOr(message, "cwd", {});
    const bool refresh = isTrue(message, "refresh");

    // The message is copied into both lambdas, so a queued read depends on no local variable of
    // this coroutine.
    auto read = [this, message]() {
        return m_service.serial(modelsLane, [this, message]() { return readModels(message); });
    };
    // A refresh reads afresh and is shared with nobody.
    if (refresh) {
        auto reading = read();
        co_return co_await std::move(reading);
    }
    // The key is the folder text as sent, so two spellings of one folder make two reads. Those who
    // join get the result of the first caller's message, which agrees with theirs in all that
    // readModels() looks at: the folder, and no refresh.
    platform::Future<Map> shared = m_readsInFlight.run(folder, read);
    co_return co_await shared;
}

QCoro::Task<Map> ModelCatalog::readModels(Map message) {
    const std::string cwd = textOr(message, "cwd", {});
    const bool refresh = isTrue(message, "refresh");

    // Holds the folder's client until the read ends. `client` is a bare pointer, and an eviction
    // during one of the waits below would otherwise destroy what it points to.
    Client projectClient;
    codex::CodexRpc* client = &m_service.codex();
    if (!cwd.empty()) {
        projectClient = co_await this->projectClient(platform::toQString(cwd), refresh);
        client = projectClient.get();
    }

    // A failure here ends the read; only the two reads of defaults after it may fail without
    // consequence for the reply.
    Map params = listParams();
    const json::array models = co_await readPages(*client, "model/list", std::move(params));

    // Saved defaults are a nicety: without them the models' own flags decide.
    SavedDefaults saved;
    try {
        auto calling = client->call("getUserSavedConfig");
        Map result = co_await std::move(calling);
        // The user's saved configuration comes first and config/read only fills its gaps. The two
        // replies spell the effort key differently.
        saved.take(result, "model", "modelReasoningEffort");
    } catch (const codex::CodexRpcException& failure) {
        noteWithoutSavedDefaults(*client, failure);
    } catch (const std::exception& failure) {
        qCDebug(modelsLog) << "no saved Codex defaults:" << failure.what();
    }
    if (!saved.complete()) {
        try {
            Map configParams = configReadParams(cwd);
            auto calling = client->call("config/read", std::move(configParams));
            Map result = co_await std::move(calling);
            saved.take(result, "model", "model_reasoning_effort");
        } catch (const std::exception& failure) {
            qCDebug(modelsLog) << "no Codex config defaults:" << failure.what();
        }
    }
    co_return modelListReply(models, saved);
}

void ModelCatalog::noteWithoutSavedDefaults(codex::CodexRpc& client,
                                            const codex::CodexRpcException& failure) {
    // Only a refusal is a lasting trait of that Codex; a lost or slow answer is told each time.
    if (!failure.rejected()) {
        qCDebug(modelsLog) << "no saved Codex defaults:" << failure.what();
        return;
    }
    // An entry means this client's refusal has been logged already, so further ones stay silent
    // until the entry is forgotten.
    if (m_withoutSavedDefaults.contains(&client))
        return;
    qCDebug(modelsLog) << "no saved Codex defaults:" << failure.what();
    // A read may outlive its evicted client, whose address a new client could then reuse.
    const bool current = &client == &m_service.codex() ||
                         std::any_of(m_clients.begin(), m_clients.end(), [&](const auto& entry) {
                             return entry.second.get() == &client;
                         });
    if (!current)
        return;
    const codex::CodexRpc* key = &client;
    // The listener owns a share of `m_alive`, which stays readable after the catalog is gone. Once
    // the Codex process disconnects, the entry goes and the next refusal is logged again.
    auto forget = [this, key, alive = m_alive](const Map& notification) {
        const json::string* method = platform::jsonString(notification, "method");
        if (*alive && method && *method == "runtime/disconnected")
            forgetWithoutSavedDefaults(key);
    };
    m_withoutSavedDefaults.emplace(key, client.notifications().listen(std::move(forget)));
}

void ModelCatalog::forgetWithoutSavedDefaults(const codex::CodexRpc* client) {
    auto entry = m_withoutSavedDefaults.find(client);
    if (entry == m_withoutSavedDefaults.end())
        return;
    // On a disconnect this cancels the very listener that is calling it, which is why that
    // listener makes this call its last step.
    entry->second.cancel();
    m_withoutSavedDefaults.erase(entry);
}

QCoro::Task<ModelCatalog::Client> ModelCatalog::projectClient(QString folder, bool refresh) {
    const QString resolved = resolveLocalFolder(folder);
    if (m_service.isClosed())
        throw RuntimeException("runtime_closed");

    const std::string key = pathKey(resolved);
    // Searches anew at each use, because m_clients can change during every wait below and an
    // iterator kept across one could dangle.
    auto owned = [&] {
        return std::find_if(m_clients.begin(), m_clients.end(),
                            [&](const auto& entry) { return entry.first == key; });
    };
    // A refresh drops the folder's client first, so the models are then read through a newly made
    // one.
    if (refresh && owned() != m_clients.end())
        co_await evict(key);
    // Only a folder without a client needs room. With 16 kept, a seventeenth folder closes the
    // front one, leaving 15 before its own is added; refreshing one of the 16 has already made
    // room and closes no other.
    if (owned() == m_clients.end() && m_clients.size() >= maxProjectClients) {
        std::string oldest = m_clients.front().first;
        co_await evict(std::move(oldest));
    }
    // Asked again because the service may have closed during an eviction, and a client made after
    // closeClients() took the list would not be closed by it.
    if (m_service.isClosed())
        throw RuntimeException("runtime_closed");

    auto existing = owned();
    if (existing != m_clients.end()) {
        // A copy: QCoro's return_value would move from a named member.
        Client kept = existing->second;
        co_return kept;
    }
    if (!m_projectClients)
        throw std::logic_error("no project client factory");
    Client made(m_projectClients(resolved));
    // New clients go to the back and use does not move them, so the front is the oldest made, not
    // the least used.
    m_clients.emplace_back(key, made);
    co_return made;
}

QCoro::Task<> ModelCatalog::evict(std::string key) {
    auto entry = std::find_if(m_clients.begin(), m_clients.end(),
                              [&](const auto& known) { return known.first == key; });
    if (entry == m_clients.end())
        co_return;
    // Taken out of the list before the wait, so no new read can pick up a client that is closing,
    // and held here until its close has finished. The refusal watch goes too, before the address
    // can be reused. An unknown key changes nothing.
    Client client = std::move(entry->second);
    m_clients.erase(entry);
    forgetWithoutSavedDefaults(client.get());
    co_await client->close();
}

QCoro::Task<> ModelCatalog::closeClients() {
    // The list is emptied before the first wait, so the loops below run over a local copy that
    // other calls cannot change.
    auto clients = std::exchange(m_clients, {});
    m_readsInFlight.clear();
    for (auto& [key, client] : clients)
        forgetWithoutSavedDefaults(client.get());
    // A failed close is kept until the others have been tried; later failures are dropped in
    // favour of the first.
    std::exception_ptr firstFailure;
    for (auto& [key, client] : clients) {
        try {
            co_await client->close();
        } catch (...) {
            if (!firstFailure)
                firstFailure = std::current_exception();
        }
    }
    if (firstFailure)
        std::rethrow_exception(firstFailure);
}

QCoro::Task<Map> ModelCatalog::configure(std::string agentId, Map message) {
    // Checked before the model read, so an agent that may not be changed costs no call to Codex.
    m_service.requireWritable(agentId);
    const ConfigRequest request = readConfigRequest(message);

    std::optional<Map> modelList;
    if (request.checksModel) {
        const json::value* cwd = m_service.agent(agentId).if_contains("cwd");
        // An agent without a folder sends null, which models() treats as no folder and reads
        // through the main client.
        Map folder = folderRequest(cwd ? *cwd : json::value());
        modelList = co_await models(std::move(folder));
    }

    // Taken again: the record may have changed while the list was read.
    Map& record = m_service.agent(agentId);
    // There is no wait between fetching the record and storing the new one, so no other change can
    // slip in and the reference stays valid. The checks throw before the assignment.
    const Map before = record;
    Map updated = configuredRecord(record, request, modelList ? &*modelList : nullptr);
    updated["updatedAt"] = now();
    record = std::move(updated);
    const Map after = record;
    // The record may change or disappear while the save waits, so the undo looks it up again and
    // does nothing when the agent is gone. It works from the two copies, not from the reference
    // above.
    co_await m_service.saveOrUndo([this, &agentId, &before, &after] {
        if (Map* current = m_service.store().agents().find(agentId))
            restoreMembers(*current, before, after);
    });

    // Fetched again after the wait, and announced only once the save has gone through.
    const Map& saved = m_service.agent(agentId);
    m_service.changed(saved);
    co_return configuredAnswer(saved);
}

} // namespace tolvane::session
