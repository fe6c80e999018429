// The running and recent session catalogs, and the automatic import of threads that other Codex
// clients ran.
#include "tolvane/session/session_catalog.h"

#include "marquell/session_titles.h"
#include "platform/async/failures.h"
#include "platform/path_rules.h"
#include "platform/text.h"
#include "tolvane/session/history_reader.h"
#include "tolvane/session/legacy_import.h"
#include "tolvane/session/project_registry.h"
#include "tolvane/session/session_helpers.h"
#include "tolvane/session/session_service.h"
#include "tolvane/session/session_texts.h"
#include "tolvane/session/turn_engine.h"

#include <QFileInfo>

#include <algorithm>
#include <chrono>

namespace tolvane::session {

namespace json = platform::json;
using Map = SessionCatalog::Map;

namespace {

// A monotonic clock, as the title refresh spacing reads it.
std::int64_t steadyMs() {
    using namespace std::chrono;
    // The count is unrelated to the time of day, so only differences between two readings mean
    // anything. Changing the system clock does not disturb them.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void addWarning(std::vector<std::string>& warnings, std::string code) {
    // A code is listed once however many threads fail for the same reason, in the order of first
    // appearance.
    if (std::find(warnings.begin(), warnings.end(), code) == warnings.end())
        warnings.push_back(std::move(code));
}

json::array warningList(const std::vector<std::string>& warnings) {
    json::array list;
    for (const auto& code : warnings)
        list.emplace_back(code);
    return list;
}

Map catalogAnswer(json::array projects, json::array entries, json::array imports,
                  const std::vector<std::string>& warnings) {
    return {{"catalogVersion", 1},
            {"projects", std::move(projects)},
            {"entries", std::move(entries)},
            {"imports", std::move(imports)},
            {"warnings", warningList(warnings)}};
}

Map recentAnswer(json::array entries, const std::vector<std::string>& warnings) {
    return {
        {"recentVersion", 1}, {"entries", std::move(entries)}, {"warnings", warningList(warnings)}};
}

Map metadataParams(const std::string& threadId) {
    return {{"threadId", threadId}, {"includeTurns", false}};
}

Map listParams(const QString& root, const std::optional<std::string>& cursor) {
    // The archived flag asks Codex to leave archived threads out, yet recentNativeProject still
    // checks each thread's own marks. The cursor is left out for the first page.
    Map params{{"cwd", platform::toUtf8(root)},
               {"limit", SessionCatalog::pageLimit},
               {"sortKey", "updated_at"},
               {"archived", false}};
    if (cursor)
        params["cursor"] = *cursor;
    return params;
}

std::string statusType(const Map& row) {
    const Map* status = platform::jsonObject(row, "threadRuntimeStatus");
    const json::string* type = status ? platform::jsonString(*status, "type") : nullptr;
    // A missing status or type gives an empty text, which is neither "active" nor "idle", so
    // nativeCatalog drops the mark of such a thread.
    return type ? std::string(*type) : std::string();
}

// The run of a thread's state a row belongs to: its source client and continuity.
std::string markerOf(const Map& row) {
    // If either part changes, the marker no longer matches and the thread counts as being in
    // another run. An earlier sighting then does not lead to an import.
    return platform::asText(row.if_contains("sourceClientId")) + ":" +
           platform::asText(row.if_contains("continuity"));
}

bool nonEmptyText(const json::value* value) {
    return value && value->is_string() && !value->get_string().empty();
}

std::string pathKeyOf(std::string_view path) {
    // The key is lower-cased on every host, so /Work/App and /work/app are equal here. It serves
    // for comparison only; entries carry the path as it was given.
    return platform::toUtf8(platform::pathKey(platform::toQString(path)).toLower());
}

std::optional<std::string> previewOf(const json::value* preview) {
    if (!preview || !preview->is_string())
        return std::nullopt;
    return marquell::sessionMessageTitle(preview->get_string());
}

// title, titleSource and preview as entries carry them.
void addTitle(Map& entry, const std::optional<std::string>& title, const json::value* preview) {
    // titleSource is set only for a real title, which lets a reader tell it from the default text.
    // A preview is added only beside the default, and only when one can be made.
    entry["title"] = title ? *title : std::string(texts::codexSessionTitle);
    if (title)
        entry["titleSource"] = "provider";
    else if (auto made = previewOf(preview))
        entry["preview"] = *made;
}

Map importedAgent(const std::string& threadId, const Map& thread, const Map& row,
                  const Map& project) {
    // The thread's own name wins over the row's title, because the thread has just been read in
    // full. runningEntry asks in the opposite order, as it starts from the row.
    std::optional<std::string> title =
        marquell::nativeSessionTitle(platform::jsonValue(thread, "name"));
    if (!title)
        title = marquell::nativeSessionTitle(platform::jsonValue(row, "title"));
    // One stamp serves all the fallbacks, so a thread without usable times gets equal creation and
    // update times.
    const std::string stamp = now();
    auto timeOr = [&](std::string_view key) {
        json::value value = iso(platform::jsonValue(thread, key));
        return value.is_null() ? json::value(stamp) : value;
    };
    Map record{{"id", newId()},
               {"provider", "codex"},
               {"title", title ? *title : std::string(texts::codexSessionTitle)}};
    if (title)
        record["titleSource"] = "provider";
    record["cwd"] = platform::jsonValue(project, "projectRootPath");
    record["projectId"] = platform::jsonValue(project, "projectId");
    record["createdAt"] = timeOr("createdAt");
    record["updatedAt"] = timeOr("updatedAt");
    record["archivedAt"] = nullptr;
    record["lastUserMessageAt"] = stamp;
    // importStep has just confirmed that the thread is idle, so the agent starts without a turn.
    record["status"] = "idle";
    record["activeTurn"] = nullptr;
    record["pendingPermissions"] = json::array{};
    record["model"] = platform::jsonValue(thread, "model");
    record["currentModeId"] = "auto";
    record["availableModes"] = json::array{Map{{"id", "auto"}}, Map{{"id", "full-access"}}};
    record["features"] = json::array{Map{{"id", "fast_mode"}, {"value", false}}};
    // The agent has a fresh id of its own; within the record the thread's id stands only here.
    record["persistence"] = Map{{"nativeHandle", threadId}, {"sessionId", threadId}};
    return record;
}

Map importItem(const std::string& threadId, const std::string& agentId, const QString& folder) {
    return {
        {"providerHandleId", threadId}, {"agentId", agentId}, {"cwd", platform::toUtf8(folder)}};
}

} // namespace

// What one running catalog gathers while it walks the rows.
struct SessionCatalog::Pass {
    std::vector<std::string> warnings;
    json::array entries;
    json::array imports;
    // Threads that already have an agent, gathered once before the rows are walked. Later imports
    // are not added, which is why importThread looks again itself.
    std::set<std::string> agentThreads;
};

SessionCatalog::SessionCatalog(SessionService& service)
    : m_service(service) {}

SessionCatalog::~SessionCatalog() {
    *m_alive = false;
}

QCoro::Task<Map> SessionCatalog::nativeCatalog() {
    auto alive = m_alive;
    auto verifying = m_service.legacyImport().verifyLegacyOwners();
    co_await std::move(verifying);
    // The flag is tested first because m_service is itself a member and cannot be read once the
    // catalog is gone. The combined checks after later awaits keep this order.
    if (!*alive || m_service.isClosed())
        throw RuntimeException("runtime_closed");

    // Shared ownership keeps the pass alive for the child coroutines that are given it, whichever
    // frame ends first.
    auto pass = std::make_shared<Pass>();
    pass->warnings = m_service.importWarnings();
    // The project catalog and the activity refresh run side by side.
    auto reading = platform::outcomeOf(m_service.projects().readCatalog());
    auto refreshing = m_service.activitySource().refresh();
    // A failed catalog read arrives as a value instead of an exception, so the refresh started
    // beside it is still awaited. The failure costs only the project list and adds a warning.
    platform::Outcome<json::array> read = co_await std::move(reading);
    co_await std::move(refreshing);
    if (!*alive || m_service.isClosed())
        throw RuntimeException("runtime_closed");
    json::array projects;
    if (read.failure)
        addWarning(pass->warnings, "codex_projects_unavailable");
    else
        projects = std::move(*read.value);

    codex::NativeActivitySource& source = m_service.activitySource();
    if (!source.ready()) {
        // Without rows a thread may pass through other states unseen, so earlier sightings no
        // longer prove anything. A thread must be seen active again before it can be imported.
        m_markers.clear();
        addWarning(pass->warnings, source.error().value_or("codex_running_unavailable"));
        co_return catalogAnswer(std::move(projects), {}, {}, pass->warnings);
    }

    auto titles = titlePass(source.rows());
    co_await std::move(titles);
    if (!*alive || m_service.isClosed())
        throw RuntimeException("runtime_closed");

    // This runs after the title pass, the last wait before the walk, so agents added during the
    // earlier waits are included.
    for (const auto& [id, record] : m_service.store().agents())
        if (const json::string* handle = SessionService::threadHandle(record))
            pass->agentThreads.insert(std::string(*handle));
    // The walk needs its own copy: it suspends, and importStep refreshes the source, whose rows
    // may change under a live iteration.
    const std::map<std::string, Map> rows = source.rows();
    for (const auto& [key, row] : rows) {
        const json::string* id = platform::jsonString(row, "id");
        if (!id || !platform::jsonObject(row, "threadRuntimeStatus"))
            continue;
        const std::string threadId(*id);
        const std::string marker = markerOf(row);
        const std::string type = statusType(row);
        // An import takes two sightings. A thread seen active leaves a mark here; if a later
        // catalog sees it idle with the same marker, it goes to importStep. A thread that is idle
        // when first seen has no mark and is left alone, so old finished threads are not all
        // imported.
        if (type == "active") {
            m_markers[threadId] = marker;
            // A thread without an agent becomes an entry. One that has an agent is not listed
            // again; at most the status of that agent is brought up to date.
            if (!pass->agentThreads.contains(threadId)) {
                auto making = runningEntry(row, threadId, pass);
                std::optional<Map> entry = co_await std::move(making);
                if (!*alive || m_service.isClosed())
                    throw RuntimeException("runtime_closed");
                if (entry)
                    pass->entries.emplace_back(std::move(*entry));
            } else {
                settleLegacyAgent(threadId, "running");
            }
        } else if (auto seen = m_markers.find(threadId);
                   type == "idle" && seen != m_markers.end() && seen->second == marker) {
            // The marker goes along so that importStep can compare it with the row it finds after
            // its own refresh.
            auto importing = importStep(threadId, marker, pass);
            co_await std::move(importing);
            if (!*alive || m_service.isClosed())
                throw RuntimeException("runtime_closed");
        } else {
            // This covers other states and idle threads whose marker has changed. For a thread
            // without a mark the erase does nothing.
            m_markers.erase(threadId);
        }
    }
    // The rows are read again because imports may have refreshed the source. Marks of vanished
    // threads are dropped so that the map does not keep growing; this relies on the rows being
    // keyed by thread id, as the marks are.
    const std::map<std::string, Map> current = source.rows();
    std::erase_if(m_markers, [&](const auto& entry) { return !current.contains(entry.first); });
    co_return catalogAnswer(std::move(projects), std::move(pass->entries), std::move(pass->imports),
                            pass->warnings);
}

void SessionCatalog::titlePassChanges(const std::map<std::string, Map>& rows,
                                      std::vector<std::string>& changed) {
    for (auto& [agentId, record] : m_service.store().agents()) {
        const json::string* handle = SessionService::threadHandle(record);
        auto row = handle ? rows.find(std::string(*handle)) : rows.end();
        if (row == rows.end())
            continue;
        if (m_service.nativeManagedActivity(record, rows))
            m_service.turns().retireAsyncQuestions(agentId);
        const json::value title = platform::jsonValue(row->second, "title");
        // The time is set even when the title turns out unchanged, since the row has just supplied
        // a current one.
        if (marquell::nativeSessionTitle(title))
            m_service.live().lastTitleRefresh[agentId] = steadyMs();
        // The record is looked up again: retiring questions may have rewritten the store.
        if (Map* current = m_service.store().agents().find(agentId);
            current && marquell::applyNativeSessionTitle(*current, title))
            changed.push_back(agentId);
    }
}

QCoro::Task<> SessionCatalog::titlePass(std::map<std::string, Map> rows) {
    std::vector<std::string> changed;
    titlePassChanges(rows, changed);
    // Without a changed title there is no save, so a repeated catalog over the same rows writes
    // nothing here.
    if (changed.empty())
        co_return;
    // The save comes before the announcements, so a title whose save throws is not announced. The
    // records are looked up by id afterwards because agents may have gone during the wait.
    co_await m_service.store().save();
    for (const auto& agentId : changed)
        if (const Map* record = m_service.store().agents().find(agentId))
            m_service.changed(*record);
}

QCoro::Task<std::optional<Map>> SessionCatalog::runningEntry(Map row, std::string threadId,
                                                             std::shared_ptr<Pass> pass) {
    std::optional<Map> metadata;
    // Codex is asked only when the row lacks a folder or a title. If the read fails, a row that
    // has its own folder still becomes an entry, under the default title if need be.
    if (!nonEmptyText(row.if_contains("cwd")) || !nonEmptyText(row.if_contains("title"))) {
        try {
            Map params = metadataParams(threadId);
            auto calling = m_service.codex().call("thread/read", std::move(params));
            Map answer = co_await std::move(calling);
            if (const Map* thread = platform::jsonObject(answer, "thread"))
                metadata = *thread;
        } catch (const std::exception&) {
            addWarning(pass->warnings, "codex_thread_metadata_unavailable");
        }
    }
    // The pointer leads into `row` or `metadata`, which both live in this coroutine's frame until
    // the entry is built.
    const json::value* cwd = row.if_contains("cwd");
    if (!cwd && metadata)
        cwd = metadata->if_contains("cwd");
    // Without a folder the thread is left out of the entries. nativeCatalog has already marked it,
    // so it can still be imported once it is idle.
    if (!nonEmptyText(cwd))
        co_return std::nullopt;

    std::optional<std::string> title =
        marquell::nativeSessionTitle(platform::jsonValue(row, "title"));
    if (!title && metadata)
        title = marquell::nativeSessionTitle(platform::jsonValue(*metadata, "name"));
    Map entry{{"providerId", "codex"}, {"providerHandleId", threadId}, {"cwd", *cwd}};
    addTitle(entry, title, metadata ? metadata->if_contains("preview") : nullptr);
    // The project id comes from the metadata alone. A row complete enough to need no request
    // therefore gives null here.
    entry["projectId"] = metadata ? platform::jsonValue(*metadata, "projectId") : json::value();
    entry["status"] = row.at("threadRuntimeStatus");
    const json::value* updated = row.if_contains("updatedAt");
    if (!updated && metadata)
        updated = metadata->if_contains("updatedAt");
    entry["lastActivityAt"] = updated ? iso(*updated) : json::value();
    co_return entry;
}

QCoro::Task<> SessionCatalog::importStep(std::string threadId, std::string marker,
                                         std::shared_ptr<Pass> pass) {
    auto alive = m_alive;
    codex::NativeActivitySource& source = m_service.activitySource();
    // The idle state is confirmed by a fresh look before anything is imported.
    auto refreshing = source.refresh();
    co_await std::move(refreshing);
    // These early exits keep the mark, so a later catalog can try again once the source is ready.
    if (!*alive || m_service.isClosed() || !source.ready())
        co_return;
    const std::map<std::string, Map> fresh = source.rows();
    auto row = fresh.find(threadId);
    // The thread may have become active again, vanished or changed its run since the rows were
    // copied. Nothing is imported then, and the mark stays for the next catalog to judge.
    if (row == fresh.end() || statusType(row->second) != "idle" || markerOf(row->second) != marker)
        co_return;

    // A thread that has an agent needs no import, only its status settled. Its mark has then done
    // its work and is removed.
    if (pass->agentThreads.contains(threadId)) {
        settleLegacyAgent(threadId, "idle");
        m_markers.erase(threadId);
        co_return;
    }
    try {
        Map freshRow = row->second;
        // The run is keyed by thread id. importThread receives its own copies of the id and the
        // row, so it does not depend on this frame for them.
        platform::Future<std::optional<Map>> importing =
            m_imports.run(threadId, [&] { return importThread(threadId, std::move(freshRow)); });
        std::optional<Map> item = co_await importing;
        if (!*alive)
            co_return;
        if (item)
            pass->imports.emplace_back(std::move(*item));
        // The mark goes after a successful run, even one that gave no item because an agent
        // existed already. An exception skips this line, so the thread is tried again by a later
        // catalog.
        m_markers.erase(threadId);
    } catch (const std::exception& error) {
        qCWarning(sessionLog) << "a running thread could not be imported:" << error.what();
        addWarning(pass->warnings, "codex_import_failed");
    }
}

QCoro::Task<std::optional<Map>> SessionCatalog::importThread(std::string threadId, Map row) {
    auto alive = m_alive;
    auto reading = m_service.readNativeThread(threadId);
    const SharedThread read = co_await std::move(reading);
    const Map& thread = *read;
    // The folder in the thread is preferred and the row's is the fallback. If neither is text, the
    // exception ends in importStep as the warning codex_import_failed.
    const json::value* cwd = thread.if_contains("cwd");
    if (!cwd || !cwd->is_string())
        cwd = row.if_contains("cwd");
    if (!cwd || !cwd->is_string())
        throw RuntimeException("invalid_project");
    const QString folder = platform::toQString(cwd->get_string());
    // The project comes first because the agent record takes its project id and root path from it.
    // Undoing a failed save below removes the agent, not the project.
    auto registering = m_service.registerProject(folder);
    Map project = co_await std::move(registering);
    if (!*alive || m_service.isClosed())
        throw RuntimeException("runtime_closed");
    // Another catalog that began before this import may have imported the thread meanwhile.
    if (m_service.agentOfThread(threadId))
        co_return std::nullopt;
    // Nothing is awaited between the check above and the insertion, so no other coroutine on this
    // thread can add an agent for the same Codex thread in between.
    Map record = importedAgent(threadId, thread, row, project);
    // The id is copied out before the record is moved into the store, as the undo step and the
    // answer still need it.
    const std::string agentId(record.at("id").get_string());
    m_service.history().rememberTitlePreview(threadId, platform::jsonValue(thread, "preview"));
    m_service.store().agents().insertOrAssign(agentId, std::move(record));
    // An import that cannot be saved is not kept either: a later catalog tries it again.
    co_await m_service.saveOrUndo(
        [&service = m_service, &agentId] { service.forgetAgent(agentId); });
    // The save has already succeeded here. If the catalog is gone, only the announcement and the
    // import item are left out; the agent stays stored.
    if (!*alive)
        co_return std::nullopt;
    if (const Map* saved = m_service.store().agents().find(agentId))
        m_service.changed(*saved);
    co_return importItem(threadId, agentId, folder);
}

void SessionCatalog::settleLegacyAgent(const std::string& threadId, const char* status) {
    for (auto& [agentId, record] : m_service.store().agents()) {
        const json::string* handle = SessionService::threadHandle(record);
        // Only an agent whose legacy control is still pending is touched. The status of any other
        // agent of this thread is left as it is.
        const auto pending = platform::jsonBool(record, "legacyControlPending");
        if (!handle || *handle != threadId || !pending || !*pending)
            continue;
        // An archived agent is not set to idle, but it is set to running when its thread is found
        // active.
        if (std::string_view(status) == "idle" &&
            !platform::isAbsentOrNull(record.if_contains("archivedAt")))
            return;
        platform::setMember(record, "status", status);
        m_service.changed(record);
        return;
    }
}

namespace {

// The query of a recent request, an object with a `projects` list; fails with invalid_query.
Map readRecentQuery(const Map& message) {
    const json::string* query = platform::jsonString(message, "query");
    // The query is JSON carried inside a text member, and its length is checked before parsing so
    // that an oversized one is never parsed.
    if (!query || platform::utf16Length(*query) > SessionCatalog::maxQueryUnits)
        throw RuntimeException("invalid_query");
    // Text that is no JSON fails without a code.
    json::value parsed = platform::parseJson(*query);
    json::object* object = parsed.if_object();
    if (!object || !platform::jsonArray(*object, "projects"))
        throw RuntimeException("invalid_query");
    return std::move(*object);
}

std::set<std::string> excludedHandles(const Map& query) {
    std::set<std::string> excluded;
    for (const std::string& handle : textEntries(query, "excludeHandles"))
        excluded.insert(handle);
    return excluded;
}

std::vector<std::string> rootsOf(const json::value& item) {
    std::vector<std::string> roots;
    const Map* object = item.if_object();
    const json::array* paths = object ? platform::jsonArray(*object, "rootPaths") : nullptr;
    if (!paths)
        return roots;
    // Entries that are not text are skipped and repeats dropped, with the first order kept: ["/a",
    // 5, "/a"] gives just "/a". A list without any text gives no roots, which recentNativeSessions
    // treats as invalid_project.
    for (const auto& path : *paths)
        if (path.is_string() &&
            std::find(roots.begin(), roots.end(), path.get_string()) == roots.end())
            roots.emplace_back(path.get_string());
    return roots;
}

void addCatalogRoots(const json::array& catalog, std::set<std::string>& known) {
    for (const auto& project : catalog) {
        const Map* object = project.if_object();
        const json::array* roots = object ? platform::jsonArray(*object, "roots") : nullptr;
        if (!roots)
            continue;
        for (const auto& root : *roots)
            if (const Map* rootObject = root.if_object())
                if (const json::string* path = platform::jsonString(*rootObject, "path"))
                    known.insert(pathKeyOf(*path));
    }
}

bool knownRoot(const std::string& root, const std::set<std::string>& known) {
    if (known.contains(pathKeyOf(root)))
        return true;
    // The second try resolves links, so a linked path is accepted when its target is known.
    // canonicalFilePath gives an empty text for a path that does not exist, and that must not be
    // looked up.
    const QString resolved = QFileInfo(platform::toQString(root)).canonicalFilePath();
    return !resolved.isEmpty() && known.contains(pathKeyOf(platform::toUtf8(resolved)));
}

std::string activityText(const json::value* value) {
    // A missing time becomes an empty text, which puts the entry last in the descending order.
    return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

} // namespace

QCoro::Task<Map> SessionCatalog::recentNativeSessions(Map message) {
    auto alive = m_alive;
    const Map query = readRecentQuery(message);
    // The list is borrowed from `query`, which therefore has to live across the waits below.
    // readRecentQuery has made sure that the member is an array.
    const json::array& items = query.at("projects").get_array();
    std::set<std::string> excluded = excludedHandles(query);
    // Threads with an agent join the handles the request excludes. The set grows as entries are
    // served, so one thread does not appear under two projects of the same answer.
    for (const auto& [id, record] : m_service.store().agents())
        if (const json::string* handle = SessionService::threadHandle(record))
            excluded.insert(std::string(*handle));

    // Threads are listed only for known folders: roots of projects that are not archived, folders
    // of current activity rows and, if needed, roots from Codex's catalog.
    std::set<std::string> known;
    for (const Map& project : m_service.registeredProjects())
        if (platform::isAbsentOrNull(project.if_contains("archivedAt")))
            if (const json::string* root = platform::jsonString(project, "projectRootPath"))
                known.insert(pathKeyOf(*root));
    codex::NativeActivitySource& source = m_service.activitySource();
    if (source.ready())
        for (const auto& [id, row] : source.rows())
            if (const json::string* cwd = platform::jsonString(row, "cwd"))
                known.insert(pathKeyOf(*cwd));
    // The catalog is read only when some root is not covered locally. Links are not resolved here,
    // so a linked path may cause a read although knownRoot would accept it anyway.
    bool allKnown = true;
    for (const auto& item : items)
        for (const std::string& root : rootsOf(item))
            allKnown = allKnown && known.contains(pathKeyOf(root));
    if (!allKnown) {
        auto reading = platform::outcomeOf(m_service.projects().readCatalog());
        platform::Outcome<json::array> catalog = co_await std::move(reading);
        if (!*alive || m_service.isClosed())
            throw RuntimeException("runtime_closed");
        // A failed read is no error by itself. Roots that only the catalog could vouch for stay
        // unknown, and their projects end in the warning below.
        if (catalog.value)
            addCatalogRoots(*catalog.value, known);
    }

    std::vector<std::string> warnings;
    json::array entries;
    for (const auto& item : items) {
        // Each project has its own try block, so a malformed or failing one costs its own entries
        // and the rest are still answered.
        try {
            const Map* object = item.if_object();
            const auto limit = object ? platform::jsonInteger(*object, "limit") : std::nullopt;
            if (!object || !platform::jsonArray(*object, "rootPaths") || !limit || *limit < 1 ||
                *limit > 5)
                throw RuntimeException("invalid_query");
            const std::vector<std::string> roots = rootsOf(item);
            if (roots.empty())
                throw RuntimeException("invalid_project");
            // All the roots are checked before the first is listed, so one unknown root turns the
            // whole project down without a call to Codex.
            for (const std::string& root : roots)
                if (!knownRoot(root, known))
                    throw RuntimeException("invalid_project");
            std::vector<Map> gathered;
            for (const std::string& root : roots) {
                // The listing gets a copy of the excluded set, and what it adds does not come
                // back. Two spellings of one root, such as /App and /app, can thus find the same
                // thread twice; the later entry takes the earlier one's place.
                auto listing = recentNativeProject(platform::toQString(root), *limit, excluded);
                json::array found = co_await std::move(listing);
                if (!*alive || m_service.isClosed())
                    throw RuntimeException("runtime_closed");
                for (auto& entry : found) {
                    Map& map = entry.as_object();
                    auto same = std::find_if(gathered.begin(), gathered.end(), [&](const Map& e) {
                        return e.at("providerHandleId") == map.at("providerHandleId");
                    });
                    if (same != gathered.end())
                        *same = std::move(map);
                    else
                        gathered.push_back(std::move(map));
                }
            }
            // Every root was asked for the full limit, since the newest threads may all lie in one
            // of them. With a limit of 3, two roots can give 6 entries, of which the latest 3
            // remain. The stable sort keeps the order of the roots for equal times.
            std::stable_sort(gathered.begin(), gathered.end(), [](const Map& a, const Map& b) {
                return activityText(a.if_contains("lastActivityAt")) >
                       activityText(b.if_contains("lastActivityAt"));
            });
            if (gathered.size() > std::size_t(*limit))
                gathered.resize(std::size_t(*limit));
            for (Map& entry : gathered) {
                // Only served threads are excluded from the projects that follow; those cut off by
                // the limit may still appear there. The handle is copied before the entry is
                // moved.
                excluded.insert(std::string(entry.at("providerHandleId").get_string()));
                entries.emplace_back(std::move(entry));
            }
        } catch (const std::exception& error) {
            // A closed service or a destroyed catalog is not one project's failure, so the
            // exception goes on and ends the whole request.
            if (!*alive || m_service.isClosed())
                throw;
            qCInfo(sessionLog) << "a recent project was not served:" << error.what();
            addWarning(warnings, "codex_recent_sessions_unavailable");
        }
    }
    co_return recentAnswer(std::move(entries), warnings);
}

QCoro::Task<json::array> SessionCatalog::recentNativeProject(QString root, std::int64_t limit,
                                                             std::set<std::string> excluded) {
    auto alive = m_alive;
    const std::string rootKey = pathKeyOf(platform::toUtf8(root));
    std::vector<Map> found;
    // The cursors followed so far, kept so that a repeated one is noticed instead of sending the
    // loop round for ever.
    std::set<std::string> cursors;
    std::optional<std::string> cursor;
    while (true) {
        Map params = listParams(root, cursor);
        auto calling = m_service.codex().call("thread/list", std::move(params));
        Map page = co_await std::move(calling);
        if (!*alive || m_service.isClosed())
            throw RuntimeException("runtime_closed");
        const json::array* data = platform::jsonArray(page, "data");
        if (!data)
            throw RuntimeException("codex_invalid_catalog");
        codex::NativeActivitySource& source = m_service.activitySource();
        // When the source is not ready there are no rows, and every entry of this page gets the
        // status notLoaded.
        const auto rows = source.ready() ? source.rows() : std::map<std::string, Map>{};
        for (const auto& item : *data) {
            const Map* thread = item.if_object();
            if (!thread)
                continue;
            const json::string* id = platform::jsonString(*thread, "id");
            const json::string* cwd = platform::jsonString(*thread, "cwd");
            const auto archived = platform::jsonBool(*thread, "archived");
            // The folder must be the root itself: a thread in /app/sub is not listed for /app.
            // Both sides are compared as path keys, so a difference in letter case does not
            // matter.
            if (!id || id->empty() || !cwd || pathKeyOf(*cwd) != rootKey ||
                excluded.contains(std::string(*id)) || (archived && *archived) ||
                !platform::isAbsentOrNull(thread->if_contains("archivedAt")))
                continue;
            const auto row = rows.find(std::string(*id));
            const Map* status = row != rows.end()
                                    ? platform::jsonObject(row->second, "threadRuntimeStatus")
                                    : nullptr;
            Map entry{{"providerId", "codex"}, {"providerHandleId", *id}, {"cwd", *cwd}};
            addTitle(entry, m_service.history().threadTitle(*thread),
                     thread->if_contains("preview"));
            entry["status"] = status ? *status : Map{{"type", "notLoaded"}};
            entry["lastActivityAt"] = iso(platform::jsonValue(*thread, "updatedAt"));
            // Pages can overlap when threads are updated between two calls, and this keeps a
            // thread from being taken again from a later page.
            excluded.insert(std::string(*id));
            found.push_back(std::move(entry));
            if (found.size() >= std::size_t(limit))
                break;
        }
        // The break above leaves only the inner loop. The test is repeated so that a full list
        // asks for no further page.
        if (found.size() >= std::size_t(limit))
            break;
        const json::value* next = page.if_contains("nextCursor");
        if (platform::isAbsentOrNull(next))
            break;
        // A malformed, overlong or repeated cursor, or one too many, throws and gives up what this
        // root had found. Reading endlessly or passing off a broken listing as complete would be
        // the alternatives.
        if (!next->is_string() || next->get_string().empty() ||
            platform::utf16Length(next->get_string()) > maxCursorUnits ||
            !cursors.insert(std::string(next->get_string())).second || cursors.size() > maxCursors)
            throw RuntimeException("invalid_cursor");
        // The text is copied because `next` points into the page, which ends with this round of
        // the loop.
        cursor = std::string(next->get_string());
    }
    json::array entries;
    for (Map& entry : found)
        entries.emplace_back(std::move(entry));
    co_return entries;
}

} // namespace tolvane::session
