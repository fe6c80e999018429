// The hub's reads of workspaces: a phone's workspace file and the speech vocabulary of the
// workspace a query names, each only for a folder the session service knows.
#include "platform/async/failures.h"
#include "platform/text.h"
#include "tolvane/extensions/extension_exception.h"
#include "tolvane/extensions/files/workspace_file.h"
#include "tolvane/extensions/provider_query.h"
#include "tolvane/extensions/runtime_extensions.h"
#include "tolvane/extensions/speech/speech_vocabulary.h"
#include "tolvane/session/session_service.h"

namespace tolvane::extensions {

namespace {

namespace json = platform::json;
using Map = json::object;

// readWorkspaceFile turns this into the same answer as every other failure, so a phone cannot tell
// a folder it may not read from a file that does not exist.
[[noreturn]] void fileForbidden() {
    throw ExtensionException("file_path_forbidden");
}

[[noreturn]] void noSpeechWorkspace() {
    throw ExtensionException("speech_workspace_unavailable");
}

QString textOf(const json::string& text) {
    return platform::toQString(text);
}

// The folders a phone may read files of without naming an agent: the roots of registered
// projects and the working folders of agents, none of them archived.
std::vector<QString> knownWorkspaces(session::SessionService& service) {
    // Duplicates do no harm, since the caller only asks whether one folder matches. The list is
    // built anew for each request that needs it, so a project archived in between no longer
    // counts.
    std::vector<QString> folders;
    for (const Map& project : service.registeredProjects()) {
        const json::string* root = platform::jsonString(project, "rootPath");
        if (root && !platform::hasValue(project, "archivedAt"))
            folders.push_back(textOf(*root));
    }
    for (const auto& [id, record] : service.store().agents()) {
        const json::string* cwd = platform::jsonString(record, "cwd");
        if (cwd && !platform::hasValue(record, "archivedAt"))
            folders.push_back(textOf(*cwd));
    }
    return folders;
}

// "codex-root:" and the path with forward slashes, no trailing ones, lower-cased.
std::string rootKey(const QString& path) {
    // Slashes are turned before the trailing ones are cut, or a final backslash would survive.
    // "C:\Work\App\" becomes "C:/Work/App/", then "C:/Work/App", and gives
    // "codex-root:c:/work/app". A bare "/" leaves only the prefix.
    QString spelled = path;
    spelled.replace(u'\\', u'/');
    while (spelled.endsWith(u'/'))
        spelled.chop(1);
    return "codex-root:" + platform::toUtf8(spelled.toLower());
}

// A matching id is not enough: the project's root must also be the folder the query gives. What
// comes back is the root as the registry spells it, not the phone's text.
std::optional<QString> registeredRoot(session::SessionService& service,
                                      const std::string& projectId, const QString& cwd) {
    for (const Map& project : service.registeredProjects()) {
        const json::string* root = platform::jsonString(project, "rootPath");
        if (!root)
            root = platform::jsonString(project, "projectRootPath");
        if (!root || platform::hasValue(project, "archivedAt"))
            continue;
        const QString rootPath = textOf(*root);
        const json::string* id = platform::jsonString(project, "id");
        const json::string* otherId = platform::jsonString(project, "projectId");
        const bool matches = (id && *id == projectId) || (otherId && *otherId == projectId) ||
                             rootKey(rootPath) == projectId;
        if (matches && files::samePath(rootPath, cwd))
            return rootPath;
    }
    return std::nullopt;
}

Map runningCatalogRequest() {
    return Map{{"providers", json::array{"codex-local-running"}}};
}

std::optional<QString> catalogRoot(const Map& catalog, const std::string& projectId,
                                   const QString& cwd) {
    // Stands in for a missing list, so the loops below run zero times instead of following a null
    // pointer.
    static const json::array none;
    const json::array* projects = platform::jsonArray(catalog, "projects");
    for (const json::value& project : projects ? *projects : none) {
        const json::object* entry = project.if_object();
        if (!entry)
            continue;
        const json::string* id = platform::jsonString(*entry, "id");
        const json::array* roots = platform::jsonArray(*entry, "roots");
        for (const json::value& root : roots ? *roots : none) {
            const json::object* rootEntry = root.if_object();
            const json::string* path =
                rootEntry ? platform::jsonString(*rootEntry, "path") : nullptr;
            if (!path)
                continue;
            // A project with id "42" answers to "codex-project:42", and each root also answers to
            // its own root key, even without an id. Several roots can share one id, so the path
            // comparison decides which of them is meant.
            const bool matches = (id && projectId == "codex-project:" + std::string(*id)) ||
                                 projectId == rootKey(textOf(*path));
            if (matches && files::samePath(textOf(*path), cwd))
                return textOf(*path);
        }
    }
    // Entries are matched only by the root key of their working folder, and only after no project
    // root fitted.
    const json::array* entries = platform::jsonArray(catalog, "entries");
    for (const json::value& item : entries ? *entries : none) {
        const json::object* entry = item.if_object();
        const json::string* entryCwd = entry ? platform::jsonString(*entry, "cwd") : nullptr;
        if (entryCwd && projectId == rootKey(textOf(*entryCwd)) &&
            files::samePath(textOf(*entryCwd), cwd))
            return textOf(*entryCwd);
    }
    return std::nullopt;
}

} // namespace

QCoro::Task<Map> RuntimeExtensions::readWorkspaceFile(Map message) {
    // The lambda refers to the message in this coroutine's frame, which stays alive until the
    // await below is over.
    auto reading = [this, &message] { return serveWorkspaceFile(std::move(message)); };
    auto read = platform::outcomeOf<Map>(std::move(reading));
    platform::Outcome<Map> answer = co_await std::move(read);
    if (answer.failure)
        co_return files::workspaceFileUnavailable();
    co_return answer.take();
}

QCoro::Task<Map> RuntimeExtensions::serveWorkspaceFile(Map message) {
    std::optional<files::WorkspaceFileRequest> request = files::readWorkspaceFileRequest(message);
    if (!request)
        throw ExtensionException("file_unavailable");
    const QString cwd = platform::toQString(request->cwd);
    // An agent id that is present but empty or not text is refused outright. It does not fall back
    // to the known folders, which serve only requests without an agent id.
    if (request->agentId) {
        const json::string* agentId = request->agentId->if_string();
        if (!agentId || agentId->empty())
            fileForbidden();
        auto resolving = m_service.resolveAgent(std::string(*agentId));
        const Map agent = co_await std::move(resolving);
        const json::string* agentCwd = platform::jsonString(agent, "cwd");
        // Naming an agent opens that agent's own working folder and no other, even when the folder
        // asked for is another known workspace.
        if (!agentCwd || !files::samePath(textOf(*agentCwd), cwd))
            fileForbidden();
    } else {
        // With no known folders at all, none_of is true and the request is refused.
        const std::vector<QString> known = knownWorkspaces(m_service);
        if (std::none_of(known.begin(), known.end(),
                         [&cwd](const QString& folder) { return files::samePath(folder, cwd); }))
            fileForbidden();
    }
    auto reading = files::readWorkspaceFile(std::move(*request));
    co_return co_await std::move(reading);
}

QCoro::Task<QString> RuntimeExtensions::speechWorkspace(Map query, std::string clientId) {
    const json::string* agentId = platform::jsonString(query, "agentId");
    // A query that names such an agent is settled by it alone: if the agent has no folder or is
    // archived, the project fields are not tried. Ids starting with "local-draft-" skip the lookup
    // and go by project and folder.
    if (agentId && !agentId->empty() && !agentId->starts_with("local-draft-")) {
        auto resolving = m_service.resolveAgent(std::string(*agentId));
        const Map agent = co_await std::move(resolving);
        const json::string* cwd = platform::jsonString(agent, "cwd");
        if (!cwd || platform::hasValue(agent, "archivedAt"))
            noSpeechWorkspace();
        co_return textOf(*cwd);
    }
    const json::string* projectId = platform::jsonString(query, "projectId");
    const json::string* cwdText = platform::jsonString(query, "cwd");
    if (!projectId || !cwdText)
        noSpeechWorkspace();
    const QString cwd = textOf(*cwdText);
    // Checked before the lookups, so a folder that is not absolute fails without the catalog being
    // fetched.
    if (files::hostPathRules().sourceKind(cwd) != files::SourceKind::absolute)
        noSpeechWorkspace();
    const std::string project(*projectId);
    if (std::optional<QString> root = registeredRoot(m_service, project, cwd))
        co_return *root;
    // Both key forms that catalogRoot compares, "codex-root:" and "codex-project:", start this
    // way, so for another id the catalog could not match and is not fetched.
    if (project.starts_with("codex-")) {
        auto reading = m_service.handle("fetch_recent_provider_sessions_request",
                                        runningCatalogRequest(), std::move(clientId));
        const Map catalog = co_await std::move(reading);
        if (std::optional<QString> root = catalogRoot(catalog, project, cwd))
            co_return *root;
    }
    noSpeechWorkspace();
}

// Nothing is caught here: an exception from reading the query, finding the folder or collecting
// the terms goes on to the caller. Terms are collected from the folder as the lookup returned it,
// not from the path text in the query.
QCoro::Task<Map> RuntimeExtensions::speechVocabulary(Map message, std::string clientId,
                                                     std::size_t queryLimit) {
    Map query = readProviderQuery(message, queryLimit);
    auto resolving = speechWorkspace(std::move(query), std::move(clientId));
    const QString root = co_await std::move(resolving);
    auto collecting = speech::collectSpeechVocabulary(root);
    json::array terms = co_await std::move(collecting);
    co_return Map{{"vocabularyVersion", 1}, {"terms", std::move(terms)}};
}

} // namespace tolvane::extensions
