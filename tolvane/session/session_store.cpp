/*
 * Keeps session records in memory and mirrors them to sessions.json in one data folder. A load
 * takes the folder's lock, reads the bytes on a worker and fills the maps on the loop's thread; a
 * save encodes the maps into one text there and queues it for a worker to write. Saves are refused
 * until a load has succeeded, and closing waits for the load and the queued writes before the lock
 * is given back. The last text that was loaded or encoded is kept, so that a state which cannot be
 * encoded is replaced by the one before it.
 */
#include "tolvane/session/session_store.h"

#include "platform/async/failures.h"
#include "platform/async/worker.h"
#include "platform/file_system.h"
#include "platform/text.h"
#include "tolvane/session/session_helpers.h"
#include "tolvane/session/session_store_damage.h"
#include "tolvane/session/session_store_file.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>

#include <cmath>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvane::session {

namespace json = platform::json;

namespace {

Q_LOGGING_CATEGORY(storeLog, "pelvaro.session.store")

using Writer = std::function<void(const QString&, const QString&, const std::string&)>;

// Carries the code alone. While a save is encoded, queueSnapshot catches this exception type and
// undoes the change; a check that threw another type would skip the undo.
[[noreturn]] void failFormat(std::string_view code) {
    throw SessionStoreFormatError(std::string(code));
}

constexpr std::string_view untouched = "; the file was left untouched";

// The load's refusals name the file and what is wrong with it, for the person who must mend it.
[[noreturn]] void failFile(std::string_view code, const QString& path, const std::string& fault) {
    throw SessionStoreFormatError(std::string(code),
                                  path.toStdString() + ": " + fault + std::string(untouched));
}

const char* kindOf(const json::value& value) {
    switch (value.kind()) {
    case json::kind::array:
        return "a list";
    case json::kind::object:
        return "an object";
    case json::kind::string:
        return "a text";
    case json::kind::bool_:
        return "a boolean";
    case json::kind::null:
        return "null";
    default:
        return "a number";
    }
}

void realWriter(const QString& pendingPath, const QString& finalPath, const std::string& text) {
    writeSessionFile(pendingPath, finalPath, text);
}

// Runs on a worker thread: none when there is no file.
std::optional<QByteArray> readFileBytes(const QString& path, std::int64_t maxBytes) {
    const platform::FileSystem& files = platform::hostFileSystem();
    if (files.entryType(path) == platform::EntryType::missing)
        return std::nullopt;
    std::unique_ptr<platform::OpenFile> file = files.openForReading(path);
    const std::string limit = " bytes, above the limit of " + std::to_string(maxBytes);
    // Measured first, so that an oversized file is refused before its bytes are read into memory.
    if (file->length() > maxBytes)
        failFile(store_codes::tooLarge, path, std::to_string(file->length()) + limit);
    // One byte more than allowed shows a file that grew since it was measured.
    QByteArray bytes = file->readAt(0, maxBytes + 1);
    // With a limit of 100, a file measured at 90 that has grown to 150 can yield 101 bytes here
    // and is refused, while exactly 100 bytes pass.
    if (bytes.size() > maxBytes)
        failFile(store_codes::tooLarge, path, "more than " + std::to_string(maxBytes) + limit);
    return bytes;
}

// The pending file of a write cut off before its rename; the lock held now means that no write
// to the folder runs. Anything but a file is left for the next write to fail on.
void removeStalePending(const QString& pending) {
    // Neither a failed look nor a failed removal stops the load, which goes on to sessions.json
    // itself.
    try {
        if (platform::hostFileSystem().entryType(pending) != platform::EntryType::file)
            return;
    } catch (const platform::FileSystemError&) {
        return;
    }
    if (QFile::remove(pending))
        qCInfo(storeLog).nospace()
            << "removed " << pending << ", left by a write of sessions.json that was cut off";
}

auto readJob(QString path, QString pending, std::int64_t maxBytes) {
    // The job owns its paths and the limit and needs nothing of the store, which may be destroyed
    // while the worker runs.
    return [path = std::move(path), pending = std::move(pending), maxBytes] {
        removeStalePending(pending);
        return readFileBytes(path, maxBytes);
    };
}

// Parsed on the loop's thread, which keeps the records and frees them: memory that one thread
// allocates and another frees costs glibc about as much again as the parse.
json::value parseDocument(std::string_view bytes, std::int64_t maxBytes, std::size_t maxDepth) {
    // restoreAccepted parses under these same limits, so whatever encode accepts has to fit them
    // too, or a refused save could not be undone.
    platform::JsonLimits limits;
    limits.maxBytes = std::size_t(maxBytes);
    limits.maxDepth = maxDepth;
    return platform::parseJson(bytes, limits);
}

// The decoder's failure, told again with the file, the fault and its place.
json::value parseFile(std::string_view bytes, const QString& path, std::int64_t maxBytes,
                      std::size_t maxDepth) {
    // The bytes are examined a second time only after a parse has failed, so a good file pays
    // nothing for the fuller message. runLoad calls this outside its inner try, and the path is
    // therefore not added twice.
    std::string fault;
    try {
        return parseDocument(bytes, maxBytes, maxDepth);
    } catch (const platform::JsonParseError&) {
        fault = describeJsonDamage(bytes, maxDepth);
    }
    throw platform::JsonParseError("invalid JSON in " + path.toStdString() + ": " + fault +
                                   std::string(untouched));
}

// The arguments are taken by value because a coroutine keeps such parameters in its own frame,
// beyond the caller's life. The text is constant and shared with m_accepted, so the worker can
// read it while the loop's thread goes on changing the maps.
QCoro::Task<> writeSnapshot(Writer writer, QString pendingPath, QString finalPath,
                            std::shared_ptr<const std::string> text) {
    auto job = [writer = std::move(writer), pendingPath = std::move(pendingPath),
                finalPath = std::move(finalPath),
                text = std::move(text)] { writer(pendingPath, finalPath, *text); };
    co_await platform::runOnWorker(std::move(job));
}

// The parser may hold a number in any of three forms, so both 1 and 1.0 pass; the text "1" and the
// boolean true reach the last line and fail.
bool isVersionOne(const json::value& value) {
    if (auto number = value.if_int64())
        return *number == 1;
    if (auto number = value.if_uint64())
        return *number == 1;
    if (auto number = value.if_double())
        return *number == 1.0;
    return false;
}

// A member that must be a list when it is there at all; none when absent or null.
const json::array* optionalList(const json::object& document, std::string_view key) {
    const json::value* member = document.if_contains(key);
    if (platform::isAbsentOrNull(member))
        return nullptr;
    // Read as empty, such a member would be replaced by an empty list at the next save. Thrown
    // instead, it ends the load, and runLoad adds the file's path to the message.
    if (!member->is_array())
        throw SessionStoreTypeError("sessions.json: " + std::string(key) + " is " +
                                    kindOf(*member) + ", not a list");
    return &member->get_array();
}

// The records are moved out of the parsed document, which is dropped afterwards.
void loadRecords(json::object& document, std::string_view key, OrderedMap<json::object>& into) {
    const json::array* list = optionalList(document, key);
    if (!list)
        return;
    // The cast takes back only the const that optionalList added: the document came in as a
    // mutable reference, so its records may be moved from.
    for (json::value& element : const_cast<json::array&>(*list)) {
        json::object* record = element.if_object();
        if (!record)
            continue;
        if (const json::string* id = platform::jsonString(*record, "id")) {
            // Copied before the move, because the id points into the very record that is moved on
            // the next line.
            const std::string key(*id);
            into.insertOrAssign(key, std::move(*record));
        }
    }
}

// A member that is absent or no object leaves the map as it was, and entries whose value is not a
// text are passed over; none of this throws.
void loadTexts(const json::object& document, std::string_view key, OrderedMap<std::string>& into) {
    const json::value* member = document.if_contains(key);
    if (!member || !member->is_object())
        return;
    for (const auto& entry : member->get_object()) {
        if (const json::string* text = entry.value().if_string())
            into.insertOrAssign(entry.key(), std::string(*text));
    }
}

// Follows the rules of loadTexts, but moves each object out, so the document has to be mutable and
// its entries must not be read again afterwards.
void loadObjects(json::object& document, std::string_view key, OrderedMap<json::object>& into) {
    json::value* member = document.if_contains(key);
    if (!member || !member->is_object())
        return;
    for (auto& entry : member->get_object()) {
        if (json::object* object = entry.value().if_object())
            into.insertOrAssign(entry.key(), std::move(*object));
    }
}

void loadSet(const json::object& document, std::string_view key, OrderedSet& into) {
    const json::array* list = optionalList(document, key);
    if (!list)
        return;
    for (const json::value& element : *list) {
        if (const json::string* text = element.if_string())
            into.insert(*text);
    }
}

// Refuses a snapshot that `load` would refuse: nesting deeper than the reader allows, text that
// is not UTF-8, numbers that JSON cannot carry.
void checkReadable(const json::value& document, std::size_t maxDepth, std::size_t depth = 1) {
    // A list of pending work replaces recursion, so deep nesting uses heap memory and not the call
    // stack. The order of visits does not matter, since a single fault refuses the whole snapshot.
    // The pointers lead into the document, which must not change meanwhile.
    std::vector<std::pair<const json::value*, std::size_t>> work{{&document, depth}};
    while (!work.empty()) {
        // Copied, not referenced: the element ends with pop_back, and the additions below may move
        // the vector's storage.
        auto [value, depth] = work.back();
        work.pop_back();
        if (value->is_object() || value->is_array()) {
            // Only lists and objects count against the limit. With a limit of 4, a list at depth 4
            // may hold numbers at depth 5, but another list at depth 5 is refused.
            if (depth > maxDepth)
                failFormat(store_codes::invalid);
        }
        if (const json::object* object = value->if_object()) {
            for (const auto& entry : *object) {
                if (!platform::isValidUtf8(entry.key()))
                    failFormat(store_codes::invalid);
                work.emplace_back(&entry.value(), depth + 1);
            }
        } else if (const json::array* array = value->if_array()) {
            for (const json::value& element : *array)
                work.emplace_back(&element, depth + 1);
        } else if (const json::string* text = value->if_string()) {
            if (!platform::isValidUtf8(*text))
                failFormat(store_codes::invalid);
        } else if (const double* number = value->if_double()) {
            if (!std::isfinite(*number))
                failFormat(store_codes::invalid);
        }
    }
}

// The document's lists and maps sit two levels deep: their values start at depth 3.
constexpr std::size_t memberDepth = 3;

void checkText(std::string_view text) {
    if (!platform::isValidUtf8(text))
        failFormat(store_codes::invalid);
}

// Each record with its map key as `id` (written as its id, a record loads back under its key),
// and, for agents, without the live state of this run.
void writeRecords(std::string& out, const OrderedMap<json::object>& records, bool dropLiveState,
                  std::size_t maxDepth) {
    out += '[';
    bool firstRecord = true;
    for (const auto& [id, record] : records) {
        checkText(id);
        // The document is depth 1, the list 2 and the record 3, so its values are checked from 4.
        // At a limit of 3 a project holding only texts passes, and one with a list inside is
        // refused.
        if (memberDepth > maxDepth)
            failFormat(store_codes::invalid);
        if (!firstRecord)
            out += ',';
        firstRecord = false;
        out += '{';
        bool first = true;
        // Writes the comma, the key and the colon, so it has to be called once before each value;
        // the members added after the loop rely on it for their comma as well.
        auto member = [&](std::string_view key) {
            if (!first)
                out += ',';
            first = false;
            platform::appendJsonString(out, key);
            out += ':';
        };
        // These flags keep the members added after the loop from appearing twice. An agent stored
        // under a1 as {"name":"x"} is written as
        // {"name":"x","id":"a1","pendingPermissions":[],"activeTurn":null}. Its status is written
        // as it stands, since populate resets that on load.
        bool wroteId = false, wrotePermissions = false, wroteTurn = false;
        for (const auto& entry : record) {
            const std::string_view key = entry.key();
            checkText(key);
            member(key);
            if (key == "id") {
                platform::appendJsonString(out, id);
                wroteId = true;
            } else if (dropLiveState && key == "pendingPermissions") {
                out += "[]";
                wrotePermissions = true;
            } else if (dropLiveState && key == "activeTurn") {
                out += "null";
                wroteTurn = true;
            } else {
                checkReadable(entry.value(), maxDepth, memberDepth + 1);
                platform::appendJson(out, entry.value());
            }
        }
        if (!wroteId) {
            member("id");
            platform::appendJsonString(out, id);
        }
        if (dropLiveState && !wrotePermissions) {
            member("pendingPermissions");
            out += "[]";
        }
        if (dropLiveState && !wroteTurn) {
            member("activeTurn");
            out += "null";
        }
        out += '}';
    }
    out += ']';
}

// The values are plain texts with no nesting below them, so valid UTF-8 is the one thing to check.
void writeTextMap(std::string& out, const OrderedMap<std::string>& texts) {
    out += '{';
    bool first = true;
    for (const auto& [key, text] : texts) {
        checkText(key);
        checkText(text);
        if (!first)
            out += ',';
        first = false;
        platform::appendJsonString(out, key);
        out += ':';
        platform::appendJsonString(out, text);
    }
    out += '}';
}

void writeObjectMap(std::string& out, const OrderedMap<json::object>& objects,
                    std::size_t maxDepth) {
    out += '{';
    bool first = true;
    for (const auto& [key, object] : objects) {
        checkText(key);
        if (!first)
            out += ',';
        first = false;
        platform::appendJsonString(out, key);
        out += ':';
        if (memberDepth > maxDepth)
            failFormat(store_codes::invalid);
        for (const auto& entry : object) {
            checkText(entry.key());
            checkReadable(entry.value(), maxDepth, memberDepth + 1);
        }
        // The object is appended whole, which is why the loop above has to check every key and
        // value first.
        platform::appendJson(out, object);
    }
    out += '}';
}

void writeTextList(std::string& out, const OrderedSet& texts) {
    out += '[';
    bool first = true;
    for (const auto& text : texts) {
        checkText(text);
        if (!first)
            out += ',';
        first = false;
        platform::appendJsonString(out, text);
    }
    out += ']';
}

} // namespace

SessionStore::SessionStore(QString dataFolder, SessionStoreOptions options)
    : m_dataFolder(std::move(dataFolder))
    , m_options(std::move(options)) {
    // Calling an empty std::function throws, so a missing writer is replaced here, before a save
    // can copy it.
    if (!m_options.writer)
        m_options.writer = realWriter;
}

// Coroutines hold their own reference to this flag, so it can still be read once the store is gone
// and tells them not to touch its members.
SessionStore::~SessionStore() {
    *m_alive = false;
}

QString SessionStore::filePath() const {
    return QDir(m_dataFolder).filePath(QStringLiteral("sessions.json"));
}

// Lies beside sessions.json, so the rename onto the final name stays within one folder.
QString SessionStore::pendingFilePath() const {
    return QDir(m_dataFolder).filePath(QStringLiteral("sessions.json.pending"));
}

QString SessionStore::lockFilePath() const {
    return QDir(m_dataFolder).filePath(QStringLiteral("runtime.lock"));
}

platform::Future<void> SessionStore::load() {
    if (m_closed) {
        return platform::failedFuture<void>(
            std::make_exception_ptr(SessionStoreStateError(std::string(store_codes::closed))));
    }
    // The closed check comes first, so a store that was loaded and then closed fails here. After a
    // failed load m_loaded is still false, and a later call tries again.
    if (m_loaded)
        return platform::completedFuture();
    return m_loadInFlight.run([this] { return runLoad(); });
}

QCoro::Task<> SessionStore::runLoad() {
    createSessionFolder(m_dataFolder);
    // The lock comes before any look at the session files: the read job deletes the pending file,
    // which without the lock could belong to a write still running elsewhere.
    std::unique_ptr<platform::FileLock> lock = platform::tryLockFile(lockFilePath());
    if (!lock)
        failFormat(store_codes::homeInUse);
    m_lock = std::move(lock);

    auto alive = m_alive;
    std::exception_ptr failure;
    try {
        auto job = readJob(filePath(), pendingFilePath(), m_options.maxFileBytes);
        std::optional<QByteArray> bytes = co_await platform::runOnWorker(std::move(job));
        // The store was destroyed during the read, so no member may be used from here on.
        if (!*alive)
            co_return;
        if (bytes) {
            auto text =
                std::make_shared<const std::string>(bytes->constData(), std::size_t(bytes->size()));
            // The text is a full copy and is needed later as m_accepted. Freeing the byte array
            // now avoids holding the content twice during the parse.
            bytes.reset();
            json::value document =
                parseFile(*text, filePath(), m_options.maxFileBytes, m_options.maxDepth);
            try {
                // This fills the live state directly, so a failure halfway leaves some maps
                // filled; clearState below empties them again.
                populate(document, m_state);
            } catch (const SessionStoreFormatError& error) {
                // A throw from one handler is not seen by the other handlers of the same try. It
                // goes to the outer catch-all, which keeps it for the end.
                failFile(error.code(), filePath(), error.what());
            } catch (const SessionStoreTypeError& error) {
                throw SessionStoreTypeError(std::string(error.what()) + " in " +
                                            filePath().toStdString() + std::string(untouched));
            }
            m_accepted = std::move(text);
        }
        // A folder without a file counts as loaded and empty. m_accepted then stays unset, and a
        // refused save goes back to an empty state.
        m_loaded = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    // With the maps empty and the lock given up, another load can start from the beginning.
    if (*alive) {
        clearState();
        try {
            releaseOwnership();
        } catch (...) {
            // The load's own failure is the one to report; the file is closed either way.
        }
    }
    std::rethrow_exception(failure);
}

// Moves the records out of the document, which is used up by this, and writes only to the given
// state. runLoad passes the live state, restoreAccepted a temporary one. The messages leave out
// the path because runLoad adds it.
void SessionStore::populate(json::value& document, State& into) const {
    json::object* object = document.if_object();
    if (!object) {
        throw SessionStoreFormatError(std::string(store_codes::invalid),
                                      std::string("the file holds ") + kindOf(document) +
                                          ", not an object with version 1");
    }
    const json::value* version = object->if_contains("version");
    if (!version)
        throw SessionStoreFormatError(std::string(store_codes::invalid), "version is missing");
    if (!isVersionOne(*version)) {
        throw SessionStoreFormatError(std::string(store_codes::invalid),
                                      "version is " + platform::dumpJson(*version) + ", not 1");
    }

    loadRecords(*object, "agents", into.agents);
    loadRecords(*object, "projects", into.projects);
    loadTexts(*object, "creations", into.creations);
    loadObjects(*object, "receipts", into.receipts);
    loadObjects(*object, "forks", into.forks);
    loadSet(*object, "resolvedQuestions", into.resolvedQuestions);
    loadSet(*object, "pendingAsyncQuestions", into.pendingAsyncQuestions);
    // A question found in both sets counts as resolved: with a resolved and a and b pending, only
    // b stays pending. Both sets have to be loaded before this step.
    for (const std::string& resolved : into.resolvedQuestions)
        into.pendingAsyncQuestions.erase(resolved);
    loadTexts(*object, "legacyOrigins", into.legacyOrigins);

    // No turn, request or question of an earlier run is alive in this one.
    for (auto& [id, record] : into.agents) {
        // Set whatever the file holds: writeRecords blanks the other two members but saves the
        // status as it was.
        platform::setMember(record, "status", "idle");
        platform::setMember(record, "activeTurn", nullptr);
        platform::setMember(record, "pendingPermissions", json::array());
    }
}

// A container added to the state needs its line here as well as in populate, encode and
// restoreAccepted.
void SessionStore::clearState() noexcept {
    m_state.agents.clear();
    m_state.projects.clear();
    m_state.creations.clear();
    m_state.receipts.clear();
    m_state.forks.clear();
    m_state.resolvedQuestions.clear();
    m_state.pendingAsyncQuestions.clear();
    m_state.legacyOrigins.clear();
}

void SessionStore::releaseOwnership() {
    // Moved out first, so the store no longer holds the lock even if the release throws, and a
    // second call finds nothing to do.
    std::unique_ptr<platform::FileLock> lock = std::move(m_lock);
    if (lock)
        lock->release();
}

std::string SessionStore::encode() const {
    // Written piece by piece from the live maps: a copy of every record in one document first
    // would double the work of each save. The layout is that of the document the load reads.
    const std::size_t maxDepth = m_options.maxDepth;
    std::string out;
    // Reserves the last size plus an eighth, so 8000 bytes last time gives room for 9000 now and a
    // slightly longer text needs no reallocation.
    out.reserve(m_encodedSizeHint + m_encodedSizeHint / 8);
    // These fragments carry the commas and the member names, which have to match the names that
    // populate reads.
    out += R"({"version":1,"agents":)";
    writeRecords(out, m_state.agents, true, maxDepth);
    out += R"(,"projects":)";
    writeRecords(out, m_state.projects, false, maxDepth);
    out += R"(,"creations":)";
    writeTextMap(out, m_state.creations);
    out += R"(,"receipts":)";
    writeObjectMap(out, m_state.receipts, maxDepth);
    out += R"(,"forks":)";
    writeObjectMap(out, m_state.forks, maxDepth);
    out += R"(,"resolvedQuestions":)";
    writeTextList(out, m_state.resolvedQuestions);
    out += R"(,"pendingAsyncQuestions":)";
    writeTextList(out, m_state.pendingAsyncQuestions);
    out += R"(,"legacyOrigins":)";
    writeTextMap(out, m_state.legacyOrigins);
    out += '}';
    // The limit is the one the load applies, and a text of exactly that size passes. A longer file
    // would be written now and refused at the next start.
    if (std::int64_t(out.size()) > m_options.maxFileBytes)
        throw SessionStoreFormatError(std::string(store_codes::tooLarge),
                                      "sessions.json would be " + std::to_string(out.size()) +
                                          " bytes, above the limit of " +
                                          std::to_string(m_options.maxFileBytes));
    m_encodedSizeHint = out.size();
    return out;
}

platform::Future<void> SessionStore::save() {
    // Before a load has succeeded the maps do not reflect the file, and saving them would
    // overwrite it with an empty or partial state.
    if (m_closed || !m_loaded) {
        return platform::failedFuture<void>(
            std::make_exception_ptr(SessionStoreStateError(std::string(store_codes::notOpen))));
    }
    return queueSnapshot();
}

platform::Future<void> SessionStore::queueSnapshot() {
    std::shared_ptr<const std::string> text;
    try {
        // Pruned before encoding, so that memory and the text agree. The text is fixed at this
        // moment; changes made while the write waits in the queue belong to a later save.
        pruneReceipts();
        text = std::make_shared<const std::string>(encode());
    } catch (const SessionStoreFormatError& refusal) {
        // A change that cannot be saved would block every later save and vanish at the next
        // start: it is undone at once, so memory keeps to the file.
        auto refused = std::make_exception_ptr(SessionStoreRefusedError(
            refusal.code(), std::string(refusal.what()) + "; the change was undone"));
        // If going back fails, that failure is returned instead of the refusal, whose message says
        // that the change was undone.
        try {
            restoreAccepted();
        } catch (...) {
            return platform::failedFuture<void>(std::current_exception());
        }
        return platform::failedFuture<void>(refused);
    } catch (...) {
        return platform::failedFuture<void>(std::current_exception());
    }
    // Accepted means that it could be encoded, not that it was written. A failed write keeps the
    // change in memory and leaves it to the timer to try again.
    m_accepted = text;
    auto write = m_writes.run(
        [writer = m_options.writer, pendingPath = pendingFilePath(), finalPath = filePath(),
         text = std::move(text)] { return writeSnapshot(writer, pendingPath, finalPath, text); });
    return platform::share(settleWrite(++m_snapshots, std::move(write)));
}

QCoro::Task<> SessionStore::settleWrite(std::uint64_t snapshot, QCoro::Task<> write) {
    auto alive = m_alive;
    auto writing = platform::failureOf(std::move(write));
    // The failure is taken as a value, so the bookkeeping below runs before it is thrown on to
    // whoever waits for this save.
    const platform::Failure failure = co_await std::move(writing);
    // Only the newest snapshot tells whether the file holds memory's state: a later one is
    // queued behind an older one.
    if (*alive && snapshot == m_snapshots) {
        // If snapshots 4 and 5 are queued and 4 fails, its number no longer equals m_snapshots and
        // it is ignored; 5 then decides whether the file is behind.
        m_behind = bool(failure);
        // One timer at a time is enough, because it saves whatever memory holds when it fires.
        // After closing none is armed, since runClose makes the last attempt itself.
        if (m_behind && !m_rewrite && !m_closed)
            m_rewrite = std::make_unique<platform::OneShotTimer>(m_options.rewriteDelay,
                                                                 [this] { rewrite(); });
    }
    if (failure)
        std::rethrow_exception(failure.error);
}

void SessionStore::rewrite() {
    // The timer is inside its own timeout signal: the loop deletes it afterwards.
    m_rewrite.reset();
    // A later save may have succeeded while the timer ran, and then nothing is left to do. The
    // timer was cleared first because settleWrite arms a new one only when none is set.
    if (!m_behind || m_closed)
        return;
    // Its own failure, seen by settleWrite, arms the next try.
    save();
}

namespace {

// The agent a receipt key belongs to: the text before its first colon (agent ids have none).
std::string_view receiptAgent(std::string_view key) {
    // A key without a colon is returned whole, since substr accepts npos as a length. The result
    // is a view into the key and lives no longer than it.
    return key.substr(0, key.find(':'));
}

// A receipt without a status text counts as unsettled, and pruneReceipts neither counts nor
// removes it.
bool isSettled(const json::object& receipt) {
    const json::string* status = platform::jsonString(receipt, "status");
    return status && *status == "accepted";
}

// The question key ("agent id:permission-…") of an answer's receipt, or none.
std::optional<std::string> answeredQuestion(std::string_view key) {
    constexpr std::string_view answerPrefix = ":answer-";
    const std::size_t colon = key.find(':');
    // For "a1:answer-permission-9" the prefix matches at the first colon, and the result is
    // "a1:permission-9", the form looked up in pendingAsyncQuestions.
    if (colon == std::string_view::npos || key.substr(colon, answerPrefix.size()) != answerPrefix)
        return std::nullopt;
    return std::string(key.substr(0, colon + 1)) +
           std::string(key.substr(colon + answerPrefix.size()));
}

} // namespace

void SessionStore::pruneReceipts() {
    auto& receipts = m_state.receipts;
    // If all receipts together fit one agent's allowance, no single agent can exceed it.
    if (receipts.size() <= m_options.receiptsKeptPerAgent)
        return;
    const QDateTime current = m_options.clock ? m_options.clock() : QDateTime::currentDateTimeUtc();
    // Stamps of one form compare as texts in time order.
    const std::string cutoff =
        isoText(current.addMSecs(-m_options.receiptRetention.count()).toUTC());
    // The agent names are views into the keys of the map, so nothing may be erased before the walk
    // is over; the keys to remove are collected as copies.
    std::unordered_map<std::string_view, std::size_t> seen;
    std::vector<std::string> pruned;
    // Walked from the end, so an agent's latest entries get the lowest ranks and are the last to
    // be dropped.
    for (auto entry = receipts.end(); entry != receipts.begin();) {
        --entry;
        const auto& [key, receipt] = *entry;
        if (!isSettled(receipt))
            continue;
        const std::size_t rank = seen[receiptAgent(key)]++;
        if (rank < m_options.receiptsKeptPerAgent)
            continue;
        const json::string* acceptedAt = platform::jsonString(receipt, "acceptedAt");
        const bool recent = acceptedAt && std::string_view(*acceptedAt) >= cutoff;
        // With 2 kept per agent and a maximum of 4, ranks 0 and 1 stay, ranks 2 and 3 stay only
        // while recent, and rank 4 goes whatever its age, unless its question is pending. A
        // receipt without acceptedAt counts as old.
        if (recent && rank < m_options.maxReceiptsPerAgent)
            continue;
        // The answer of a question still pending settles that question when it is raised again.
        if (auto question = answeredQuestion(key);
            question && m_state.pendingAsyncQuestions.contains(*question))
            continue;
        pruned.push_back(key);
    }
    for (const auto& key : pruned)
        receipts.erase(key);
}

void SessionStore::restoreAccepted() {
    // Built apart from the live state, so a failure to parse or populate leaves memory as it was.
    // Without an accepted text it stays empty.
    State restored;
    if (m_accepted) {
        json::value document =
            parseDocument(*m_accepted, m_options.maxFileBytes, m_options.maxDepth);
        populate(document, restored);
    }
    // What Codex is doing now is no part of the snapshot: the agents keep their live state.
    std::vector<std::string> changed;
    for (auto& [id, record] : restored.agents) {
        const Record* current = m_state.agents.find(id);
        if (!current)
            continue;
        // populate has just reset these three members, so the live values are copied back over
        // them.
        for (std::string_view member : {"status", "activeTurn", "pendingPermissions"}) {
            if (const json::value* live = current->if_contains(member))
                platform::setMember(record, member, *live);
        }
        // Compared after the live members were copied, so these alone do not mark an agent as
        // changed, and before the assignments below, because current points into the map they
        // replace.
        if (record != *current)
            changed.push_back(id);
    }
    m_state.agents.assignKeepingEntries(std::move(restored.agents));
    m_state.projects.assignKeepingEntries(std::move(restored.projects));
    m_state.creations.assignKeepingEntries(std::move(restored.creations));
    m_state.receipts.assignKeepingEntries(std::move(restored.receipts));
    m_state.forks.assignKeepingEntries(std::move(restored.forks));
    m_state.resolvedQuestions = std::move(restored.resolvedQuestions);
    m_state.pendingAsyncQuestions = std::move(restored.pendingAsyncQuestions);
    m_state.legacyOrigins.assignKeepingEntries(std::move(restored.legacyOrigins));
    // Called last, so the listener finds the restored state complete.
    if (m_restoreListener && !changed.empty())
        m_restoreListener(changed);
}

platform::Future<void> SessionStore::close() {
    return m_close.run([this] { return runClose(); });
}

QCoro::Task<> SessionStore::runClose() {
    // Set before the first wait, so that no new load or save is let in while the running ones
    // finish.
    m_closed = true;
    m_rewrite.reset();
    auto alive = m_alive;
    // A load still running may hold the lock or be about to fill the state, so it has to end
    // before the lock can be given back below.
    std::optional<platform::Future<void>> load = m_loadInFlight.current();
    if (load)
        co_await load->settled();
    platform::Future<void> writes = m_writes.idle();
    co_await writes.settled();
    if (!*alive)
        co_return;
    // Goes to queueSnapshot directly, because save refuses once m_closed is set. This is a single
    // last attempt: its failure is logged and not thrown, so the lock is still released.
    if (m_behind) {
        auto writing = platform::failureOf(queueSnapshot());
        if (const platform::Failure failure = co_await std::move(writing))
            platform::logFailure(storeLog, "the last write of sessions.json", failure.error);
        if (!*alive)
            co_return;
    }
    // Comes after the last write, since another process may take the folder as soon as the lock is
    // free.
    releaseOwnership();
}

} // namespace tolvane::session
