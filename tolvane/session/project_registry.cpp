/*
 * Keeps the project records in the service's store under ids derived from folder paths, fills them
 * from Codex's catalog and answers the project and agent lists. registerProject is where records
 * are added and renamed; such a change raises a revision, and persist saves the store only when
 * that revision differs from the last one saved. Discovery reads the catalog, registers the roots
 * it can use and then persists once for the whole run. The agent list is computed without
 * suspending: it filters and orders pointers to the stored records and projects just the requested
 * page.
 */
#include "tolvane/session/project_registry.h"

#include "platform/hashes.h"
#include "platform/path_rules.h"
#include "platform/text.h"
#include "tolvane/session/codex_pages.h"
#include "tolvane/session/model_catalog.h"
#include "tolvane/session/session_helpers.h"
#include "tolvane/session/session_service.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <deque>

namespace tolvane::session {

namespace json = platform::json;
using Map = ProjectRegistry::Map;

namespace {

constexpr std::size_t maxDisplayNameUnits = 500;
constexpr std::int64_t defaultPageLimit = 50;
constexpr std::int64_t maxPageLimit = 200;

// A display name counts when it is text of at most 500 code units that is not blank.
std::optional<std::string> usableName(const json::value* name) {
    if (!name || !name->is_string())
        return std::nullopt;
    std::string_view text = name->get_string();
    // The limit counts UTF-16 units, not bytes: 250 emoji of two units each just fit, although
    // they take 1000 bytes in UTF-8.
    if (platform::utf16Length(text) > maxDisplayNameUnits)
        return std::nullopt;
    if (QString::fromUtf8(text.data(), qsizetype(text.size())).trimmed().isEmpty())
        return std::nullopt;
    // Trimming only decides whether the name is blank; the text is handed on with its outer
    // spaces.
    return std::string(text);
}

// The display name starts as the folder's last component, so /work/app becomes "app" and the root
// folder, which has none, gets an empty text. registerProject then puts a usable name over it.
Map newRecord(const std::string& id, const QString& root) {
    const std::string rootText = root.toStdString();
    return {{"id", id},
            {"projectId", id},
            {"projectKey", id},
            {"rootPath", rootText},
            {"projectRootPath", rootText},
            {"projectDisplayName", QFileInfo(root).fileName().toStdString()},
            {"projectKind", "directory"}};
}

Map projectsAnswer(std::vector<Map> records) {
    json::array projects;
    projects.reserve(records.size());
    for (auto& record : records)
        projects.emplace_back(std::move(record));
    return {{"projects", std::move(projects)}};
}

QString lowered(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size())).toLower();
}

bool isAscii(std::string_view text) {
    // Testing the high bit works whether char is signed or not. In UTF-8 it is set in each byte of
    // a character beyond ASCII.
    return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

// Whether `text`, lower-cased, contains `needle` (already lower-cased). ASCII text is searched in
// place: the agent list runs this over every stored agent.
bool containsLowered(std::string_view text, const QString& needle, std::string_view asciiNeedle,
                     bool needleIsAscii) {
    // Both texts must be ASCII for the byte search. Full lower-casing can turn another character
    // into an ASCII one, such as the Kelvin sign into k, so mixed texts go through QString.
    if (needleIsAscii && isAscii(text)) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        // An empty needle would count as missing from an empty text, since the search then gives
        // begin, which equals end. listAgents asks only with a non-empty search.
        return std::search(text.begin(), text.end(), asciiNeedle.begin(), asciiNeedle.end(),
                           [&](char a, char b) { return lower(a) == b; }) != text.end();
    }
    return lowered(text).contains(needle);
}

// Texts compared by UTF-16 code units. Two ASCII texts are ordered alike by their bytes, which
// the agent list compares instead, for less.
int utf16Compare(std::string_view a, std::string_view b) {
    // The two orders part beyond U+FFFF: U+1F600 starts with the unit D83D and sorts before U+FF5E
    // here, but by bytes (F0 against EF) it would sort after it.
    return QString::compare(QString::fromUtf8(a.data(), qsizetype(a.size())),
                            QString::fromUtf8(b.data(), qsizetype(b.size())));
}

// The view points into the record and holds only while that value is unchanged. A missing or
// non-text member gives an empty view, which no non-empty search matches.
std::string_view textView(const Map& record, std::string_view key) {
    const json::value* value = record.if_contains(key);
    if (value && value->is_string())
        return value->get_string();
    return {};
}

QString textOf(const Map& record, std::string_view key) {
    const json::value* value = record.if_contains(key);
    // Missing and null read alike as "null". In the descending agent list that text comes before
    // stamps starting with a digit, because n is greater than any digit.
    if (platform::isAbsentOrNull(value))
        return QStringLiteral("null");
    if (value->is_string())
        return QString::fromUtf8(value->get_string().data(), qsizetype(value->get_string().size()));
    return QString::fromStdString(platform::dumpJson(*value));
}

bool contains(const std::vector<std::string>& list, const json::value* value) {
    // A missing or non-text member matches nothing, so a record without it is left out once the
    // filter has entries.
    if (!value || !value->is_string())
        return false;
    return std::find(list.begin(), list.end(), value->get_string()) != list.end();
}

constexpr std::size_t maxRememberedProjectIds = 1024;

} // namespace

std::string pathKey(const QString& path) {
    return platform::recordKey(path).toStdString();
}

std::string projectIdFor(const QString& resolvedPath) {
    // The id depends on the path key alone, so a folder registered again finds its stored record.
    // A change to the key, the hash or the cut would give known folders new ids and second
    // records.
    return "project:" + platform::sha256Hex(pathKey(resolvedPath)).substr(0, 24);
}

ProjectRegistry::ProjectRegistry(SessionService& service)
    : m_service(service) {}

Map& ProjectRegistry::registerProject(const QString& folder,
                                      const std::optional<std::string>& displayName) {
    const QString resolved = resolveLocalFolder(folder);
    auto known = m_projectIds.find(resolved);
    if (known == m_projectIds.end()) {
        // Emptying the map costs only time: a forgotten id is computed again from the path and
        // comes out the same.
        if (m_projectIds.size() >= maxRememberedProjectIds)
            m_projectIds.clear();
        known = m_projectIds.emplace(resolved, projectIdFor(resolved)).first;
    }
    const std::string id = known->second;
    auto& projects = m_service.store().projects();
    Map* record = projects.find(id);
    const bool created = record == nullptr;
    if (created)
        record = &projects.insertOrAssign(id, newRecord(id, resolved));
    // An absent name becomes null, which usableName turns down, so registering without a name
    // leaves a stored one alone.
    json::value name = displayName ? json::value(*displayName) : json::value(nullptr);
    std::optional<std::string> usable = usableName(&name);
    const json::string* current = platform::jsonString(*record, "projectDisplayName");
    // The name is written only when it differs, so a discovery that finds nothing new leaves the
    // revision as it was and causes no save. A new record counts as one change, whether or not it
    // is renamed here.
    if (usable && (!current || *current != *usable)) {
        (*record)["projectDisplayName"] = *usable;
        ++m_revision;
    } else if (created) {
        ++m_revision;
    }
    return *record;
}

QCoro::Task<Map> ProjectRegistry::registerAndPersist(QString folder) {
    // Only the id is kept across the save, not the reference: other work may change the store
    // while this coroutine waits, so the record is looked up afterwards.
    const std::string id(registerProject(folder, std::nullopt).at("id").as_string());
    co_await persist();
    // An explicit copy: QCoro moves from any lvalue given to co_return, the stored record too.
    co_return Map(m_service.store().projects().at(id));
}

QCoro::Task<> ProjectRegistry::persist() {
    if (m_revision == m_savedRevision)
        co_return;
    // The revision is noted before the save starts. If it is 5 now and a registration raises it to
    // 6 during the save, 5 is recorded as saved and the next call saves again.
    const std::int64_t before = m_revision;
    co_await m_service.store().save();
    // Overlapping saves may end in either order, and the maximum keeps an older one from lowering
    // the mark. When the save throws, this line is not reached and the next call tries again.
    m_savedRevision = std::max(m_savedRevision, before);
}

platform::Future<void> ProjectRegistry::discover() {
    return m_discovery.run([this] { return refresh(); });
}

QCoro::Task<> ProjectRegistry::settle() {
    // This starts no discovery of its own; with none running it ends at once.
    if (auto running = m_discovery.current())
        co_await running->settled();
}

QCoro::Task<json::array> ProjectRegistry::readCatalog() {
    // A failed read reaches the callers: refresh swallows it, nativeCatalog turns it into a
    // warning, and recentNativeSessions goes on with the roots it knows.
    co_return co_await m_catalogRead.run(
        [this] { return readPages(m_service.codex(), "project/list"); });
}

QCoro::Task<> ProjectRegistry::refresh() {
    try {
        json::array catalog = co_await readCatalog();
        for (const auto& entry : catalog) {
            // Once the service is closed nothing more is registered, and the run ends here without
            // saving.
            if (m_service.isClosed())
                co_return;
            if (!entry.is_object())
                continue;
            const Map& project = entry.get_object();
            const json::value* roots = project.if_contains("roots");
            if (!roots || !roots->is_array())
                continue;
            std::optional<std::string> name;
            // An overlong name is dropped here and a blank one later by usableName; the roots are
            // registered either way. A project with several roots gives one record per root, all
            // offered the same name.
            if (auto* text = platform::jsonString(project, "name");
                text && platform::utf16Length(*text) <= maxDisplayNameUnits)
                name = std::string(*text);
            for (const auto& root : roots->get_array()) {
                const json::string* path =
                    root.is_object() ? platform::jsonString(root.get_object(), "path") : nullptr;
                if (!path)
                    continue;
                try {
                    registerProject(QString::fromUtf8(path->data(), qsizetype(path->size())), name);
                } catch (const std::exception&) {
                    // One unusable root does not stop the others.
                }
            }
        }
        co_await persist();
    } catch (const std::exception&) {
        // Discovery only adds what it can; the registry stays as it was.
    }
}

std::vector<Map> ProjectRegistry::records() const {
    std::vector<Map> copies;
    for (const auto& [id, record] : m_service.store().projects())
        copies.push_back(record);
    return copies;
}

QCoro::Task<Map> ProjectRegistry::listProjects(Map message) {
    auto preferCached = platform::jsonBool(message, "preferCached");
    // An empty store is not worth a quick answer, so the request then waits for discovery in spite
    // of preferCached.
    if (preferCached && *preferCached && !m_service.store().projects().empty()) {
        // The copies are made before discovery starts, so the answer shows the store as it stood.
        // What the run finds appears in a later list.
        std::vector<Map> cached = records();
        platform::detach(discover(), sessionLog, "discovering projects");
        co_return projectsAnswer(std::move(cached));
    }
    co_await discover();
    co_return projectsAnswer(records());
}

Map ProjectRegistry::listAgents(const Map& message) {
    const json::object* filterValue = platform::jsonObject(message, "filter");
    const Map filter = filterValue ? *filterValue : Map{};
    const std::vector<std::string> projectKeys = textEntries(filter, "projectKeys");
    const std::vector<std::string> statuses = textEntries(filter, "statuses");
    const auto includeArchived = platform::jsonBool(filter, "includeArchived");

    QString search;
    // A search that is not text is looked for by its JSON text, so the number 42 searches for
    // "42". A blank one trims to nothing and filters nothing.
    if (const json::value* value = message.if_contains("search"); !platform::isAbsentOrNull(value))
        search = (value->is_string() ? lowered(value->get_string())
                                     : QString::fromStdString(platform::dumpJson(*value)).toLower())
                     .trimmed();

    // Filtering and sorting read the records in place, without copies; only the page is
    // projected.
    const SessionService::ActivityRows rows = m_service.activityRows();
    const std::string asciiSearch = search.toStdString();
    const bool searchIsAscii = isAscii(asciiSearch);
    // The pointer and the view borrow from the store or from `spelled`. They stay usable because
    // nothing is awaited between gathering them and building the page.
    struct Kept {
        const Map* record;
        std::string_view updatedAt; // the text compared: the value, or its JSON text
        bool updatedAtIsAscii;
        std::size_t position; // in the store, which orders agents of one stamp
    };
    // A deque leaves its strings in place as it grows. A vector would move them, and views into
    // short strings held inside the objects would dangle.
    std::deque<std::string> spelled; // texts of values that are not text, which views point at
    std::vector<Kept> kept;
    for (const auto& [id, record] : m_service.store().agents()) {
        const json::value* archivedAt = record.if_contains("archivedAt");
        if (!(includeArchived && *includeArchived) && !platform::isAbsentOrNull(archivedAt))
            continue;
        if (!projectKeys.empty() && !contains(projectKeys, record.if_contains("projectId")))
            continue;
        if (!statuses.empty()) {
            const json::value running("running");
            // An agent with managed native activity is matched as running whatever its record
            // says: one stored as idle passes a filter for running and fails one for idle.
            const bool driven = !rows.empty() && m_service.nativeManagedActivity(record, rows);
            const json::value* status = driven ? &running : record.if_contains("status");
            if (!contains(statuses, status))
                continue;
        }
        if (!search.isEmpty() &&
            !containsLowered(textView(record, "title"), search, asciiSearch, searchIsAscii)) {
            const std::string* preview = m_service.projectedPreview(record);
            if (!preview || !containsLowered(*preview, search, asciiSearch, searchIsAscii))
                continue;
        }
        const json::value* updated = record.if_contains("updatedAt");
        const std::string_view updatedAt =
            updated && updated->is_string()
                ? std::string_view(updated->get_string())
                : spelled.emplace_back(textOf(record, "updatedAt").toStdString());
        // The position counts the agents kept so far. That is the store's order with the gaps
        // closed, which is enough to break ties.
        kept.push_back({&record, updatedAt, isAscii(updatedAt), kept.size()});
    }

    const json::object* pageValue = platform::jsonObject(message, "page");
    const Map page = pageValue ? *pageValue : Map{};
    std::int64_t limit = platform::jsonInteger(page, "limit").value_or(defaultPageLimit);
    // A missing limit gives 50, while 0 or a negative one becomes 1 and 1000 becomes 200.
    limit = std::clamp<std::int64_t>(limit, 1, maxPageLimit);
    std::size_t offset = 0;
    if (const json::value* cursor = page.if_contains("cursor"); !platform::isAbsentOrNull(cursor)) {
        const json::string* text = cursor->if_string();
        // Nineteen digits at most always fit an unsigned 64-bit number, so stoull below cannot
        // overflow. Signs and spaces, which it would accept, are refused here.
        if (!text || text->empty() || text->size() > 19 ||
            !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; }))
            throw RuntimeException("invalid_cursor");
        const std::uint64_t value = std::stoull(std::string(*text));
        // An offset equal to the count is accepted and gives an empty last page. A greater one can
        // come from a cursor made when more agents matched.
        if (value > kept.size())
            throw RuntimeException("invalid_cursor");
        offset = std::size_t(value);
    }
    const std::size_t end = std::min(kept.size(), offset + std::size_t(limit));
    // Only the agents up to the page's end need their order, but that order must be total:
    // agents of one stamp would otherwise fall on either side of a page's end from one request
    // to the next, and pages would repeat some and skip others.
    std::partial_sort(kept.begin(), kept.begin() + std::ptrdiff_t(end), kept.end(),
                      [](const Kept& a, const Kept& b) {
                          const int order = a.updatedAtIsAscii && b.updatedAtIsAscii
                                                ? a.updatedAt.compare(b.updatedAt)
                                                : utf16Compare(a.updatedAt, b.updatedAt);
                          // Later stamps come first, but equal stamps keep the store's order, so
                          // only the text comparison is reversed.
                          return order != 0 ? order > 0 : a.position < b.position;
                      });

    json::array entries;
    const auto& projects = m_service.store().projects();
    for (std::size_t i = offset; i < end; ++i) {
        Map agent = m_service.projectManagedAgent(*kept[i].record, rows);
        if (auto* id = platform::jsonString(agent, "id"))
            m_service.queueTitleRefresh(std::string(*id));
        json::value projectKey = platform::jsonValue(agent, "projectId");
        json::value projectName = nullptr;
        if (projectKey.is_string())
            if (const Map* project = projects.find(projectKey.get_string()))
                if (auto* name = project->if_contains("projectDisplayName"))
                    projectName = *name;
        // The project's key and name were read before this point because the agent is moved away
        // here. An agent whose project is not registered keeps its key and gets a null name.
        Map entry{{"agent", std::move(agent)},
                  {"project", Map{{"projectKey", std::move(projectKey)},
                                  {"projectName", std::move(projectName)}}}};
        entries.push_back(std::move(entry));
    }
    // With 120 matches and a limit of 50 the cursors are "50", "100" and then null.
    json::value nextCursor = end < kept.size() ? json::value(std::to_string(end)) : nullptr;
    return {{"entries", std::move(entries)},
            {"pageInfo", Map{{"nextCursor", std::move(nextCursor)}}}};
}

} // namespace tolvane::session
