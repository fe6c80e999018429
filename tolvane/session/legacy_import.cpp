// The import of the legacy daemon's agents and the owner checks that keep them read-only.
#include "tolvane/session/legacy_import.h"

#include "platform/path_rules.h"
#include "platform/text.h"
#include "tolvane/session/project_registry.h"
#include "tolvane/session/session_helpers.h"
#include "tolvane/session/session_service.h"
#include "tolvane/session/session_texts.h"
#include "tolvane/session/turn_engine.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <map>
#include <optional>

namespace tolvane::session {

namespace json = platform::json;
using Map = LegacyImport::Map;

namespace {

// These codes go into the result's warnings, where each appears at most once however many files
// caused it.
constexpr const char* metadataUnavailable = "legacy_metadata_unavailable";
constexpr const char* metadataTooLarge = "legacy_metadata_too_large";
constexpr const char* runningUnconfirmed = "legacy_running_ownership_unconfirmed";
constexpr std::size_t maxIdLength = 200;
// Counted in UTF-16 code units, so a character outside the basic plane counts as two. Agent ids
// can be measured in bytes instead because they are plain ASCII.
constexpr std::size_t maxThreadIdUnits = 200;
constexpr std::size_t maxTitleUnits = 500;
constexpr std::size_t maxMetadataUnits = 500;

// Explicit ranges keep the test independent of the locale. "agent_7-b" passes; an empty id, "a.b"
// and anything with an accented letter do not.
bool validAgentId(std::string_view id) {
    return !id.empty() && id.size() <= maxIdLength && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

// The thread id of a legacy record's persistence: `nativeHandle`, else `sessionId`.
const json::value* legacyThreadValue(const Map& persistence) {
    const json::value* handle = persistence.if_contains("nativeHandle");
    return platform::isAbsentOrNull(handle) ? persistence.if_contains("sessionId") : handle;
}

// The fallback to sessionId happens before the type is checked, so a nativeHandle of 5 or ""
// beside a good sessionId still gives no thread id.
std::optional<std::string> legacyThreadId(const Map& persistence) {
    const json::value* value = legacyThreadValue(persistence);
    if (!value || !value->is_string())
        return std::nullopt;
    const std::size_t units = platform::utf16Length(value->get_string());
    if (units < 1 || units > maxThreadIdUnits)
        return std::nullopt;
    return std::string(value->get_string());
}

// The empty object is static so that the returned reference stays valid. Callers can then look up
// keys in a missing section as if it were there.
const Map& objectOrEmpty(const Map& object, std::string_view key) {
    static const Map empty;
    const Map* found = platform::jsonObject(object, key);
    return found ? *found : empty;
}

// The first of two keys that has a value other than null, or null.
const json::value* eitherValue(const Map& first, const Map& second, std::string_view key) {
    const json::value* value = first.if_contains(key);
    return platform::isAbsentOrNull(value) ? second.if_contains(key) : value;
}

bool isText(const json::value* value, std::string_view text) {
    return value && value->is_string() && value->get_string() == text;
}

// The fallback covers both a missing value and one that iso turns into null.
json::value timeOr(const json::value* value, const json::value& fallback) {
    json::value normalised = value ? iso(*value) : json::value(nullptr);
    return normalised.is_null() ? fallback : normalised;
}

// Compared by UTF-16 code units, as the legacy daemon compared them.
QString updatedAtKey(const Map& file) {
    return platform::toQString(platform::asText(file.if_contains("updatedAt")));
}

// QFileInfo takes the name after the last slash, so "/home/work/site" shows as "site". A trailing
// slash would give an empty name, which is why the path must already be cleaned.
Map projectRecord(const std::string& projectId, const QString& cwd) {
    const std::string root = platform::toUtf8(cwd);
    return {{"id", projectId},
            {"projectId", projectId},
            {"projectKey", projectId},
            {"rootPath", root},
            {"projectRootPath", root},
            {"projectDisplayName", platform::toUtf8(QFileInfo(cwd).fileName())},
            {"projectKind", "directory"}};
}

Map importedRecord(const Map& file, const std::string& threadId, const QString& cwd,
                   const std::string& projectId) {
    // Taken once, so that a record lacking both createdAt and updatedAt gets the same time in
    // each.
    const std::string stamp = now();
    const Map& config = objectOrEmpty(file, "config");
    const Map& runtimeInfo = objectOrEmpty(file, "runtimeInfo");
    const Map& featureValues = objectOrEmpty(config, "featureValues");
    const json::string* title = platform::jsonString(file, "title");
    // The mode last used wins over the configured one. Whichever is found, anything other than
    // "full-access" becomes "auto" below.
    const json::value* lastMode = file.if_contains("lastModeId");
    if (platform::isAbsentOrNull(lastMode))
        lastMode = config.if_contains("modeId");
    const json::value* fastMode = featureValues.if_contains("fast_mode");
    // The file's last status is not carried over: the agent starts idle, with no turn and no
    // pending permissions. It is read-only, and legacyControlPending marks it for the owner check.
    // The id can be taken with at() because readCandidate has already required it.
    return {
        {"id", file.at("id")},
        {"provider", "codex"},
        {"cwd", platform::toUtf8(cwd)},
        {"projectId", projectId},
        // Cut by code units without splitting a surrogate pair, which would leave no valid text.
        {"title", title ? platform::cutToUtf16Units(*title, maxTitleUnits)
                        : std::string(texts::codexSessionTitle)},
        {"createdAt", timeOr(file.if_contains("createdAt"), json::value(stamp))},
        {"updatedAt", timeOr(file.if_contains("updatedAt"), json::value(stamp))},
        {"lastUserMessageAt", timeOr(file.if_contains("lastUserMessageAt"), nullptr)},
        {"archivedAt", timeOr(file.if_contains("archivedAt"), nullptr)},
        {"status", "idle"},
        {"activeTurn", nullptr},
        {"pendingPermissions", json::array{}},
        {"currentModeId", isText(lastMode, "full-access") ? "full-access" : "auto"},
        {"readOnly", true},
        {"legacyControlPending", true},
        {"readOnlyReason", "legacy_owner_confirmation_required"},
        {"model", metadataString(eitherValue(runtimeInfo, config, "model"))},
        {"thinkingOptionId", metadataString(eitherValue(runtimeInfo, config, "thinkingOptionId"))},
        {"availableModes", json::array{}},
        {"features",
         json::array{Map{{"id", "fast_mode"},
                         {"value", fastMode && fastMode->is_bool() && fastMode->get_bool()}}}},
        {"persistence", Map{{"nativeHandle", threadId}, {"sessionId", threadId}}}};
}

// An agent counts as busy when it was running or was waiting for a permission answer. This feeds a
// count and a warning; it does not hold back the import.
bool wasBusy(const Map& file) {
    const auto attention = platform::jsonBool(file, "requiresAttention");
    return isText(file.if_contains("lastStatus"), "running") ||
           (attention && *attention && isText(file.if_contains("attentionReason"), "permission"));
}

void addWarning(std::vector<std::string>& warnings, std::string code) {
    if (std::find(warnings.begin(), warnings.end(), code) == warnings.end())
        warnings.push_back(std::move(code));
}

// A fresh result with one invalid entry, so whatever was counted before the failure is dropped.
LegacyImportResult unavailable() {
    return LegacyImportResult{.invalid = 1, .warnings = {metadataUnavailable}};
}

} // namespace

// A file that passed every check in readCandidate. The id and thread id are within their limits,
// and cwd is absolute and cleaned, so later steps use them without checking again.
struct LegacyImport::Candidate {
    Map file;
    std::string id;
    std::string threadId;
    QString cwd;
};

struct LegacyImport::Walk {
    std::vector<QString> files;
    // Counts files, folders, links and other entries alike, over the agents folder and its
    // sub-folders together, so the limit applies to the whole walk and not to each folder.
    int entries = 0;
    int invalid = 0;
    bool cut = false;
};

LegacyImport::LegacyImport(SessionService& service, const platform::FileSystem& files)
    : m_service(service)
    , m_files(files) {}

// Goes one level down: "agents/a.json" and "agents/p/a.json" are found, "agents/p/q/a.json" is
// not, because the inner call passes false for descend. The same Walk is handed down, so counts
// and files add up across folders.
void LegacyImport::listFolder(const QString& resolvedFolder, const QString& folder, bool descend,
                              Walk& walk) const {
    // Reading one entry past what is left is what shows that the walk was cut; a huge folder
    // costs no more than that.
    const auto left = std::size_t(std::max(maxEntries - walk.entries, 0)) + 1;
    for (const platform::FolderEntry& entry : m_files.listFolderFirst(folder, left)) {
        // An inner call may have set this, and then the outer loop must stop as well.
        if (walk.cut)
            return;
        // Exactly maxEntries entries is still a complete walk. With a limit of 3, the fourth entry
        // sets the flag and is itself not looked at.
        if (++walk.entries > maxEntries) {
            walk.cut = true;
            return;
        }
        const QString path = QDir(folder).filePath(entry.name);
        if (entry.type == platform::EntryType::file && entry.name.endsWith(QStringLiteral(".json")))
            walk.files.push_back(path);
        else if (entry.type == platform::EntryType::folder && descend) {
            // A sub-folder that cannot be listed is one invalid entry; the others still count.
            try {
                const QString resolved = m_files.canonicalPath(path);
                // The real path is compared with the real root, so a folder that leads elsewhere
                // is counted as invalid and not listed.
                if (!platform::withinPath(resolvedFolder, resolved))
                    ++walk.invalid;
                else
                    listFolder(resolvedFolder, resolved, false, walk);
            } catch (const platform::FileSystemError&) {
                ++walk.invalid;
            }
        }
        // Links and other entries are ignored: what they lead to was never the daemon's own.
    }
}

// A failure to list the agents folder itself is not caught here or in listFolder; it goes on to
// the caller, unlike a failure in a sub-folder.
LegacyImport::Walk LegacyImport::walk(const QString& resolvedFolder) const {
    Walk walk;
    listFolder(resolvedFolder, QDir(resolvedFolder).filePath(QStringLiteral("agents")), true, walk);
    return walk;
}

// Each reason for refusing a file gives the same empty result, which the caller counts as one
// invalid file. Nothing is stored here.
std::optional<LegacyImport::Candidate> LegacyImport::readCandidate(const QString& resolvedFolder,
                                                                   const QString& path) const {
    try {
        if (!platform::withinPath(resolvedFolder, m_files.canonicalPath(path)))
            return std::nullopt;
        const auto open = m_files.openForReading(path);
        // Tested before reading, so an oversized file costs no memory.
        if (open->length() > maxFileBytes)
            return std::nullopt;
        // Asks for one byte more than is allowed. If the file grew after its length was taken,
        // that extra byte shows it, where a read of exactly the limit would return a cut-off text.
        const QByteArray bytes = open->readAt(0, maxFileBytes + 1);
        if (bytes.size() > maxFileBytes)
            return std::nullopt;
        const json::value parsed =
            platform::parseJson(std::string_view(bytes.constData(), std::size_t(bytes.size())));
        if (!parsed.is_object())
            return std::nullopt;
        const Map& file = parsed.get_object();
        const json::string* id = platform::jsonString(file, "id");
        const json::string* cwd = platform::jsonString(file, "cwd");
        const Map* persistence = platform::jsonObject(file, "persistence");
        // A file of another provider is refused here too, and so adds to the invalid count.
        if (!isText(file.if_contains("provider"), "codex") || !id || !validAgentId(*id) || !cwd ||
            !persistence)
            return std::nullopt;
        const QString cwdText = platform::toQString(*cwd);
        // A relative path would take its meaning from this process's current folder, not from the
        // one the daemon ran in.
        if (!QDir::isAbsolutePath(cwdText))
            return std::nullopt;
        const std::optional<std::string> thread = legacyThreadId(*persistence);
        if (!thread)
            return std::nullopt;
        // The map is copied because the parsed value ends with this function. Cleaning turns
        // "/home/work/../site/" into "/home/site", so different spellings of a folder give one
        // project.
        return Candidate{file, std::string(*id), *thread, QDir::cleanPath(cwdText)};
    } catch (const std::exception&) {
        // Unreadable, not UTF-8 or not JSON: one more invalid file.
        return std::nullopt;
    }
}

// Works in two stages: first all files are read and duplicates settled, then the store is changed
// and saved once. A failure while reading therefore leaves the store untouched. Running it again
// is harmless to imported agents, since ids already in the store are not overwritten.
QCoro::Task<LegacyImportResult> LegacyImport::migrateLegacyHome(QString legacyFolder) {
    LegacyImportResult result;
    std::vector<Candidate> selected;
    QString resolved;
    bool cut = false;
    try {
        const platform::EntryType type = m_files.entryType(legacyFolder);
        // Having no legacy folder is the normal case for many users, so it gives zero counts and
        // no warning.
        if (type == platform::EntryType::missing)
            co_return result;
        // Must come before canonicalPath, which follows links and would hide that this was one.
        if (type == platform::EntryType::link)
            co_return unavailable();
        resolved = m_files.canonicalPath(legacyFolder);
        const QString agents = QDir(resolved).filePath(QStringLiteral("agents"));
        const platform::EntryType agentsType = m_files.entryType(agents);
        if (agentsType == platform::EntryType::missing)
            co_return result;
        if (agentsType == platform::EntryType::link ||
            !platform::withinPath(resolved, m_files.canonicalPath(agents)))
            co_return unavailable();
        Walk found = walk(resolved);
        cut = found.cut;
        result.invalid = found.invalid;
        // Maps an id to its index in selected, so that a newer duplicate can replace the older one
        // in place.
        std::map<std::string, std::size_t> positions;
        for (const QString& path : found.files) {
            std::optional<Candidate> candidate = readCandidate(resolved, path);
            if (!candidate) {
                ++result.invalid;
                continue;
            }
            // With files for a, b and again a, the first two get positions 0 and 1; the third
            // finds 0 already taken and fresh is false. It replaces the first if its updatedAt is
            // greater; on a tie the one found first stays. Duplicates are not counted as invalid.
            auto [position, fresh] = positions.try_emplace(candidate->id, selected.size());
            if (fresh)
                selected.push_back(std::move(*candidate));
            else if (updatedAtKey(candidate->file) > updatedAtKey(selected[position->second].file))
                selected[position->second] = std::move(*candidate);
        }
    } catch (const std::exception& error) {
        // A legacy folder that cannot be read must not keep the desktop from starting: its
        // agents stay where they are, and the catalog's warning says why they are missing.
        qCWarning(sessionLog) << "the legacy folder cannot be read:" << error.what();
        co_return unavailable();
    }

    SessionStore& store = m_service.store();
    bool changed = false;
    for (const Candidate& candidate : selected) {
        // Cannot throw, because readCandidate refused files whose persistence is missing or not an
        // object.
        const json::value& persistence = candidate.file.at("persistence");
        if (const Map* existing = store.agents().find(candidate.id)) {
            ++result.existing;
            const json::string* handle = SessionService::threadHandle(*existing);
            // Resolutions are carried over when the stored agent still points to the same thread;
            // otherwise they would belong to another conversation. The call stands left of the
            // "or" so that it runs even when changed is already true.
            if (handle && *handle == candidate.threadId)
                changed = m_service.turns().migrateQuestionResolutions(candidate.id,
                                                                       persistence.get_object()) ||
                          changed;
            continue;
        }
        // Reached by newly imported agents alone, so a later start does not warn again about those
        // already in the store.
        if (wasBusy(candidate.file))
            ++result.running;
        // The registry's own key, so that the folder stays one project when it is registered.
        const std::string projectId = projectIdFor(candidate.cwd);
        // A project that is already registered keeps its record, including any name it was given.
        if (!store.projects().find(projectId))
            store.projects().insertOrAssign(projectId, projectRecord(projectId, candidate.cwd));
        store.agents().insertOrAssign(
            candidate.id,
            importedRecord(candidate.file, candidate.threadId, candidate.cwd, projectId));
        // The owner check reads this folder to know where to look. Without it,
        // verifyLegacyOwnership can report nothing but an unavailable identity.
        store.legacyOrigins().insertOrAssign(candidate.id, platform::toUtf8(resolved));
        // The answer can be ignored here, since the imported count already leads to a save.
        m_service.turns().migrateQuestionResolutions(candidate.id, persistence.get_object());
        ++result.imported;
    }
    // This code concerns the number of entries. A single file over the byte limit counts as
    // invalid and leads to the other warning.
    if (cut)
        addWarning(result.warnings, metadataTooLarge);
    if (result.running > 0)
        addWarning(result.warnings, runningUnconfirmed);
    if (result.invalid > 0)
        addWarning(result.warnings, metadataUnavailable);
    // One save covers all agents, projects and origins. When nothing was added or carried over,
    // the store is not written.
    if (result.imported > 0 || changed)
        co_await store.save();
    co_return result;
}

// Returns the verifier's proof and, while the agent is still pending, records its reason. Throws
// if the service closes or the agent disappears during the check, so the caller does not get a
// proof for an agent that is gone.
QCoro::Task<codex::LegacyOwnerProof> LegacyImport::verifyLegacyOwnership(std::string agentId) {
    co_await m_service.start();
    m_service.agent(agentId);
    const std::string* origin = m_service.store().legacyOrigins().find(agentId);
    if (!origin)
        co_return codex::LegacyOwnerProof{false, "legacy_worker_identity_unavailable"};
    // The origin is converted to its own string before the wait, so the pointer into the store is
    // not used after it.
    auto verifying = m_service.legacyOwnerVerifier().verify(platform::toQString(*origin));
    codex::LegacyOwnerProof proof = co_await std::move(verifying);
    if (m_service.isClosed())
        throw RuntimeException("runtime_closed");
    // The agent may have gone while the verifier looked.
    Map* record = m_service.store().agents().find(agentId);
    if (!record)
        throw RuntimeException("agent_not_found");
    // Control may have been settled during the wait. The proof is still returned, but the record
    // is left as it is.
    const auto pending = platform::jsonBool(*record, "legacyControlPending");
    if (!pending || !*pending)
        co_return proof;
    const json::string* reason = platform::jsonString(*record, "readOnlyReason");
    // With the same reason already stored there is nothing to save and no change to announce, so
    // repeated checks stay quiet.
    if (reason && *reason == proof.readOnlyReason)
        co_return proof;
    // Just the reason is replaced; readOnly and legacyControlPending keep their values here.
    platform::setMember(*record, "readOnlyReason", json::string(proof.readOnlyReason));
    co_await m_service.store().save();
    // Looked up again because the save is another wait, during which the agent may have been
    // removed.
    if (const Map* saved = m_service.store().agents().find(agentId))
        m_service.changed(*saved);
    co_return proof;
}

// The ids are gathered first because each check waits, and the store could change under an open
// iteration. Checks run one after another, and an exception from one ends the loop and reaches the
// caller.
QCoro::Task<> LegacyImport::verifyLegacyOwners() {
    std::vector<std::string> pending;
    for (const auto& [id, record] : m_service.store().agents()) {
        const auto flag = platform::jsonBool(record, "legacyControlPending");
        if (flag && *flag)
            pending.push_back(id);
    }
    for (std::string& agentId : pending) {
        auto verifying = verifyLegacyOwnership(std::move(agentId));
        co_await std::move(verifying);
    }
}

// A text over the limit becomes null instead of being cut as a title is, since a shortened model
// name would name something else. Exactly 500 units is still accepted.
json::value metadataString(const json::value* value) {
    if (value && value->is_string() &&
        platform::utf16Length(value->get_string()) <= maxMetadataUnits)
        return *value;
    return nullptr;
}

} // namespace tolvane::session
