// Begins, the operations of the frames, aborts, expiry and the store's close.
#include "tolvane/extensions/uploads/upload_store.h"
#include "tolvane/extensions/uploads/upload_store_log.h"
#include "tolvane/extensions/uploads/upload_store_parts.h"

#include "platform/async/detach.h"
#include "platform/async/worker.h"
#include "platform/hashes.h"
#include "platform/text.h"
#include "tolvane/extensions/extension_exception.h"
#include "tolvane/extensions/files/bounded_read.h"
#include "tolvane/extensions/files/new_uuid.h"
#include "tolvane/extensions/files/private_path.h"
#include "tolvane/extensions/files/safe_file_name.h"
#include "tolvane/extensions/uploads/attachment_types.h"
#include "tolvane/extensions/uploads/upload_codes.h"
#include "tolvane/extensions/uploads/upload_folder.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <type_traits>

namespace tolvane::extensions::uploads {

Q_LOGGING_CATEGORY(uploadStoreLog, "pelvaro.extensions.uploads")

namespace {

// Counted in UTF-16 units, beside the byte limit below: 100 characters of three UTF-8 bytes each
// are only 100 units, but their 300 bytes are refused.
constexpr std::size_t maxRequestIdUnits = 200;
// What the one length byte of a frame can carry.
constexpr std::size_t maxRequestIdBytes = 255;
constexpr std::size_t maxFileNameUnits = 1024;
// The finish re-reads a file in blocks of this size.
constexpr qint64 reReadBlockBytes = 1 << 20;

[[noreturn]] void fail(std::string_view code, const std::string& message = {}) {
    throw ExtensionException(std::string(code), message);
}

// The NUL between the parts keeps pairs such as "a" with "bc" and "ab" with "c" from sharing a
// key.
std::string uploadKey(const std::string& clientId, const std::string& requestId) {
    std::string key = clientId;
    key.push_back('\0');
    key += requestId;
    return key;
}

// Either ISO form will do, with or without milliseconds. The text itself is kept as sent, because
// the start frame must repeat it exactly.
bool isDateTime(const std::string& text) {
    const QString value = QString::fromStdString(text);
    return QDateTime::fromString(value, Qt::ISODateWithMs).isValid() ||
           QDateTime::fromString(value, Qt::ISODate).isValid();
}

// The members of a begin, checked.
struct BeginFields {
    // The name after safeFileName, not the one the phone sent; the upload's path is built from it.
    QString fileName;
    std::string mimeType;
    std::string modifiedAt;
    std::int64_t size = 0;
};

// Checks the form first, then the type, then the size, since the size limit depends on the type.
// It touches neither the disk nor the store, so a bad begin is refused before it costs anything.
BeginFields readBegin(const std::string& requestId, const json::object& message,
                      const std::string& clientId, const UploadStoreOptions& options) {
    const std::size_t idUnits = platform::utf16Length(requestId);
    const auto* fileName = platform::jsonString(message, "fileName");
    const auto* mimeType = platform::jsonString(message, "mimeType");
    const auto size = platform::jsonInteger(message, "size");
    const auto* modifiedAt = platform::jsonString(message, "modifiedAt");
    const bool valid = idUnits >= 1 && idUnits <= maxRequestIdUnits &&
                       requestId.size() <= maxRequestIdBytes && !clientId.empty() && fileName &&
                       !fileName->empty() && platform::utf16Length(*fileName) <= maxFileNameUnits &&
                       mimeType && size && *size > 0 && modifiedAt &&
                       isDateTime(std::string(*modifiedAt));
    if (!valid)
        fail(upload_codes::invalid);
    BeginFields fields{files::safeFileName(platform::toQString(*fileName)), std::string(*mimeType),
                       std::string(*modifiedAt), *size};
    // The type is derived from the safe name, the one the file will really carry, and the declared
    // type has to equal it.
    const auto accepted = acceptedMimeType(fields.fileName);
    if (!accepted || *accepted != fields.mimeType)
        fail(upload_codes::typeMismatch);
    const std::int64_t limit =
        isTextType(fields.mimeType) ? options.maxTextBytes : options.maxOtherBytes;
    if (fields.size > limit)
        fail(upload_codes::tooLarge);
    return fields;
}

// What a start-frame header must repeat of the begin.
bool headerMatches(const json::object& header, const std::string& mimeType, std::int64_t size,
                   const std::string& modifiedAt, const QString& fileName) {
    const auto* mime = platform::jsonString(header, "mime");
    const auto headerSize = platform::jsonInteger(header, "size");
    const auto* encoding = platform::jsonString(header, "encoding");
    const auto* modified = platform::jsonString(header, "modifiedAt");
    const auto* name = platform::jsonString(header, "fileName");
    // The begin kept only the safe name, so the header's name is put through the same function
    // before the two are compared. A header without a size compares unequal and fails too.
    return mime && *mime == mimeType && headerSize == size && encoding && *encoding == "binary" &&
           modified && *modified == modifiedAt && name &&
           files::safeFileName(platform::toQString(*name)) == fileName;
}

// A failure of the file system under a frame: the phone hears a code and may begin again, and
// its connection stays.
ExtensionException storageFailure(const std::exception& error) {
    qCWarning(uploadStoreLog) << "an upload's file failed:" << error.what();
    return ExtensionException(std::string(upload_codes::writeFailed), error.what());
}

// Awaits a frame's turn, its storage faults reported as the storage failure.
template <typename T> QCoro::Task<T> reportingStorage(QCoro::Task<T> turn) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(turn);
        } else {
            T result = co_await std::move(turn);
            co_return result;
        }
    } catch (const ExtensionException&) {
        // A refusal already carries its own code. This clause must stay ahead of the general one,
        // so that the refusal is not reported as a storage failure.
        throw;
    } catch (const std::exception& error) {
        throw storageFailure(error);
    }
}

void writeAll(QFile& file, std::string_view data) {
    while (!data.empty()) {
        const qint64 written = file.write(data.data(), qint64(data.size()));
        // A write may take fewer bytes than offered: if 6 of 10 are taken, the next round offers
        // the remaining 4. Zero counts as a failure, because the loop would otherwise never end.
        if (written <= 0)
            throw std::runtime_error("cannot write the upload's file: " +
                                     file.errorString().toStdString());
        data.remove_prefix(std::size_t(written));
    }
}

// What the finish's re-read found of a file: its length, its SHA-256 and what its type check
// reads.
struct ReRead {
    std::int64_t size = 0;
    std::string sha256;
    // The whole content for a text, at most the first imageCheckBytes bytes for any other type.
    std::string checked;
};

// Re-reads a finished upload's file through the bounded read's checks, block by block on a
// worker, hashing it as it goes: an upload never holds its file whole, and its finish waits for
// one worker only. The type check gets a text whole (at most the text limit) and an image's
// signature.
QCoro::Task<ReRead> reReadFile(QString path, std::int64_t size, std::string mimeType) {
    auto reading = platform::runOnWorker([path, size, mimeType] {
        ReRead found;
        const bool text = isTextType(mimeType);
        platform::Sha256 sha;
        found.size = files::readBoundedFileInBlocksNow(
            path, size, reReadBlockBytes, [&found, &sha, text](QByteArrayView block) {
                sha.addData(block);
                // A text keeps every block. Otherwise only what is still missing from
                // imageCheckBytes is taken: if the limit were 16 and 10 bytes were held, the next
                // large block would add 6 and later ones 0. The inner min keeps the unsigned
                // subtraction from wrapping.
                const std::size_t wanted =
                    text ? std::size_t(block.size())
                         : std::min(std::size_t(block.size()),
                                    imageCheckBytes -
                                        std::min(imageCheckBytes, found.checked.size()));
                found.checked.append(block.data(), wanted);
            });
        found.sha256 = sha.finishHex();
        return found;
    });
    co_return co_await std::move(reading);
}

} // namespace

// Hashes bytes already in memory on a worker. The lambda holds its own QByteArray, which shares
// the data and keeps it alive until the hash is done.
QCoro::Task<std::string> digestOf(QByteArray bytes) {
    auto hashing = platform::runOnWorker([bytes] {
        return platform::sha256Hex(std::string_view(bytes.constData(), std::size_t(bytes.size())));
    });
    co_return co_await std::move(hashing);
}

// The store has to be owned by a shared_ptr, because its methods call shared_from_this and its
// timers hold weak pointers to it. Nothing touches the disk yet; the first valid begin starts the
// initialisation.
std::shared_ptr<UploadStore> UploadStore::create(QString dataFolder, UploadStoreOptions options) {
    return std::shared_ptr<UploadStore>(new UploadStore(std::move(dataFolder), options));
}

UploadStore::UploadStore(QString dataFolder, UploadStoreOptions options)
    : m_dataFolder(std::move(dataFolder))
    , m_options(options) {}

UploadStore::~UploadStore() = default;

// ---- begin -----------------------------------------------------------------------------------

QCoro::Task<void> UploadStore::initialise() {
    // Keeps the store alive while the coroutine is suspended, even if its owner lets go of it
    // meanwhile. The other operations hold such a guard for the same reason.
    auto guard = shared_from_this();
    const QString dataFolder = m_dataFolder;
    const std::size_t maxEntries = m_options.maxFolderEntries;
    auto preparing = platform::runOnWorker(
        [dataFolder, maxEntries] { return prepareUploadsFolder(dataFolder, maxEntries); });
    const UploadsFolder folder = co_await std::move(preparing);
    if (folder.pruned > 0)
        qCInfo(uploadStoreLog) << "deleted" << folder.pruned << "stale upload folders";
    // Set only after the worker has succeeded; a failed preparation leaves the members as they
    // were. Folders that could not be deleted go on using up the capacity that begin checks.
    m_realDataFolder = folder.realDataFolder;
    m_uploadsFolder = folder.path;
    m_storedBytes = folder.keptBytes;
    m_storedFiles = folder.keptFiles;
}

QCoro::Task<void> UploadStore::begin(std::string requestId, json::object message,
                                     std::string clientId) {
    auto guard = shared_from_this();
    if (m_closed)
        fail(upload_codes::closed);
    BeginFields fields = readBegin(requestId, message, clientId, m_options);

    // From here until it returns or throws, this begin is listed in m_pending, where closeClient
    // can cancel it and runClose can wait for it. There is no suspension between the m_closed
    // check and this entry, so a close sees every begin that passed the check.
    auto pending = std::make_shared<PendingBegin>();
    pending->clientId = clientId;
    m_pending.push_back(pending);
    // Its destructor runs on success and on every throw, so nobody waits for a begin that has
    // already failed. The entry is removed before the waiters are told. It is declared after
    // `guard` and so destroyed before it, which keeps the raw store pointer valid.
    struct Leave {
        UploadStore* store;
        std::shared_ptr<PendingBegin> pending;
        ~Leave() {
            std::erase(store->m_pending, pending);
            pending->done.complete();
        }
    } leave{this, pending};

    auto initialised = m_init.run([this] { return initialise(); });
    co_await initialised;
    // Both states are read again because a close of the store or of the client may have run while
    // the initialisation was awaited.
    if (m_closed)
        fail(upload_codes::closed);
    if (pending->cancelled)
        fail(upload_codes::notFound);

    // Nothing below suspends, so the tallies still hold when the upload is added, and two begins
    // cannot both take the last free place.
    const std::string key = uploadKey(clientId, requestId);
    std::size_t clientUploads = 0;
    std::int64_t openBytes = 0;
    for (const auto& [openKey, upload] : m_open) {
        if (openKey == key)
            fail(upload_codes::busy);
        if (upload->clientId == clientId)
            ++clientUploads;
        // An open upload reserves its full declared size, however little of it has arrived.
        openBytes += upload->declaredSize;
    }
    // The byte limit may be reached exactly: with a limit of 100, 40 stored and 30 open, a begin
    // of 30 passes and one of 31 is refused. The two counts refuse as soon as they reach their
    // limits.
    if (clientUploads >= m_options.maxClientUploads ||
        m_storedFiles + m_open.size() >= m_options.maxUploads ||
        m_storedBytes + openBytes + fields.size > m_options.maxStoredBytes)
        fail(upload_codes::capacity);

    auto upload = std::make_shared<Upload>();
    upload->key = key;
    upload->requestId = std::move(requestId);
    upload->clientId = std::move(clientId);
    upload->uploadId = "upload_" + files::newUuid().toStdString();
    upload->fileName = std::move(fields.fileName);
    upload->mimeType = std::move(fields.mimeType);
    upload->modifiedAt = std::move(fields.modifiedAt);
    upload->declaredSize = fields.size;
    // Only the names are settled here. The folder and the file are made by the start frame, so a
    // begin that is never followed up leaves nothing on disk.
    upload->folder = QDir(m_uploadsFolder).filePath(QString::fromStdString(upload->uploadId));
    upload->path = QDir(upload->folder).filePath(upload->fileName);
    m_open.emplace_back(key, upload);
    armIdle(upload);
}

// ---- frames ----------------------------------------------------------------------------------

std::shared_ptr<UploadStore::Upload> UploadStore::openUpload(const std::string& requestId,
                                                             const std::string& clientId) {
    const std::string key = uploadKey(clientId, requestId);
    const auto found = std::find_if(m_open.begin(), m_open.end(),
                                    [&key](const auto& entry) { return entry.first == key; });
    if (found == m_open.end())
        fail(upload_codes::notFound);
    // Each frame restarts the idle time when it arrives, not when its turn on the chain ends. An
    // unknown upload throws above, before anything is queued.
    armIdle(found->second);
    return found->second;
}

// Assigning the new timer destroys the earlier one, which restarts the countdown. The callback
// holds the store weakly, so a waiting timer does not keep it alive, and captures the ids rather
// than the upload, which owns the timer and would otherwise own itself.
void UploadStore::armIdle(const std::shared_ptr<Upload>& upload) {
    std::weak_ptr<UploadStore> weak = weak_from_this();
    upload->idle = std::make_unique<platform::OneShotTimer>(
        m_options.idleTimeout, [weak, requestId = upload->requestId, clientId = upload->clientId] {
            if (auto store = weak.lock())
                platform::detach(store->abort(requestId, clientId), uploadStoreLog,
                                 "an idle upload's abort");
        });
}

// Compares the upload itself and not its key: after an abort the same client may begin again under
// the same request id, and a late turn of the old upload must not pass for the new one.
void UploadStore::checkCurrent(const std::shared_ptr<Upload>& upload) const {
    const auto found = std::find_if(m_open.begin(), m_open.end(), [&upload](const auto& entry) {
        return entry.second == upload;
    });
    if (found == m_open.end())
        fail(upload_codes::notFound);
}

QCoro::Task<void> UploadStore::startFrame(std::string requestId, json::object header,
                                          std::string clientId) {
    auto guard = shared_from_this();
    auto upload = openUpload(requestId, clientId);
    // The work goes through the upload's chain, the same one abort waits on before it deletes the
    // folder. The lambda's shared_ptr keeps the upload alive even after it has left m_open.
    auto turn = upload->chain.run([this, upload, header = std::move(header)]() mutable {
        return runStart(upload, std::move(header));
    });
    auto reported = reportingStorage(std::move(turn));
    co_await std::move(reported);
}

// Makes the folder and the file, proving each private before going on. `started` is set last, so
// data frames are refused until every step has succeeded. The upload is looked up again after each
// wait, because an abort may have removed it meanwhile, and the turn must then stop making things
// on disk.
QCoro::Task<void> UploadStore::runStart(std::shared_ptr<Upload> upload, json::object header) {
    checkCurrent(upload);
    if (upload->started)
        fail(upload_codes::invalid, "a second start frame");
    if (!headerMatches(header, upload->mimeType, upload->declaredSize, upload->modifiedAt,
                       upload->fileName))
        fail(upload_codes::invalid, "the start frame's header does not match the begin");
    // The parent is proven private before anything is made in it.
    auto uploadsPrivate = files::verifyPrivatePath(m_dataFolder, m_uploadsFolder);
    co_await std::move(uploadsPrivate);
    checkCurrent(upload);
    // mkdir also fails when the folder exists, and NewOnly below does the same for the file, so an
    // upload never writes into something it did not make.
    if (!QDir().mkdir(upload->folder))
        throw std::runtime_error("cannot create the upload's folder");
    auto folderPrivate = files::verifyPrivatePath(m_dataFolder, upload->folder);
    co_await std::move(folderPrivate);
    checkCurrent(upload);
    auto file = std::make_unique<QFile>(upload->path);
    // Unbuffered, so that a write that fails fails at its own frame.
    if (!file->open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
        throw std::runtime_error("cannot create the upload's file: " +
                                 file->errorString().toStdString());
    upload->file = std::move(file);
    upload->digest = std::make_unique<UploadDigest>();
    auto filePrivate = files::verifyPrivatePath(m_dataFolder, upload->path, true);
    co_await std::move(filePrivate);
    checkCurrent(upload);
    upload->started = true;
}

QCoro::Task<void> UploadStore::append(std::string requestId, std::string data,
                                      std::string clientId) {
    auto appending = appendAt(std::move(requestId), std::move(data), 0, std::move(clientId));
    co_await std::move(appending);
}

// Takes the whole frame together with the offset of its data, so the bytes can be moved along to
// the digest instead of being copied. append is the same with an offset of 0.
QCoro::Task<void> UploadStore::appendAt(std::string requestId, std::string bytes,
                                        std::size_t offset, std::string clientId) {
    auto guard = shared_from_this();
    auto upload = openUpload(requestId, clientId);
    auto turn = upload->chain.run([this, upload, bytes = std::move(bytes), offset]() mutable {
        return runAppend(upload, std::move(bytes), offset);
    });
    auto reported = reportingStorage(std::move(turn));
    co_await std::move(reported);
}

QCoro::Task<void> UploadStore::runAppend(std::shared_ptr<Upload> upload, std::string bytes,
                                         std::size_t offset) {
    checkCurrent(upload);
    // substr throws when the offset lies past the end; the min turns that case into empty data,
    // which is refused below.
    const std::string_view data = std::string_view(bytes).substr(std::min(offset, bytes.size()));
    const auto size = static_cast<std::int64_t>(data.size());
    // Refused before anything is written, so the file and the count stay as they were. With 10
    // bytes declared and 8 written, a frame of 2 fits and one of 3 is refused.
    if (!upload->started || size < 1 || size > m_options.maxFrameData ||
        upload->written + size > upload->declaredSize)
        fail(upload_codes::incomplete);
    // `data` points into `bytes`, so the write has to come before `bytes` is moved into the
    // digest.
    writeAll(*upload->file, data);
    upload->written += size;
    upload->digest->add(std::move(bytes), offset);
    // Hashing may lag behind the writes. Waiting here, inside the turn, slows the sender down and
    // limits how many unhashed bytes are held in memory.
    if (upload->digest->backlog() > maxDigestBacklog) {
        auto draining = upload->digest->drainTo(maxDigestBacklog);
        co_await std::move(draining);
    }
}

QCoro::Task<json::object> UploadStore::finish(std::string requestId, std::string clientId) {
    auto guard = shared_from_this();
    auto upload = openUpload(requestId, clientId);
    auto turn = upload->chain.run([this, upload] { return runFinish(upload); });
    auto reported = reportingStorage(std::move(turn));
    json::object descriptor = co_await std::move(reported);
    co_return descriptor;
}

// Closes the file, proves and re-reads it, compares it with the digest of the received bytes, and
// only then moves the upload from m_open to m_finished. Every declared byte must have arrived
// first.
QCoro::Task<json::object> UploadStore::runFinish(std::shared_ptr<Upload> upload) {
    checkCurrent(upload);
    if (!upload->started || upload->written != upload->declaredSize)
        fail(upload_codes::incomplete);
    const bool flushed = upload->file->flush();
    upload->file->close();
    // close() returns nothing, so a failure in it can only be seen in error(), which is read
    // before the file object is destroyed.
    const bool closedWell = flushed && upload->file->error() == QFileDevice::NoError;
    upload->file.reset();
    if (!closedWell)
        throw std::runtime_error("cannot finish the upload's file");

    // The digest of what the phone sent catches up while the file is proven and re-read.
    auto hashing = upload->digest->finish();
    auto filePrivate = files::verifyPrivatePath(m_dataFolder, upload->path, true);
    co_await std::move(filePrivate);
    auto reading = reReadFile(upload->path, upload->declaredSize, upload->mimeType);
    const ReRead reRead = co_await std::move(reading);
    std::string digest = co_await std::move(hashing);
    // An abort may have come during the waits above. It is then waiting for this turn before it
    // deletes the folder, so the upload must not be recorded as finished.
    checkCurrent(upload);
    if (reRead.size != upload->declaredSize)
        fail(upload_codes::incomplete);
    // The type is judged by the content as it stands on disk, not only by the file name as at the
    // begin.
    validateAttachmentBytes(reRead.checked, upload->mimeType);
    // The file must still hold what was written: the descriptor names it, and the send proves
    // the file against the digest of the phone's bytes.
    if (reRead.sha256 != digest)
        fail(upload_codes::changed, "the file changed between its writes and its finish");

    json::object descriptor;
    descriptor["type"] = "uploaded_file";
    descriptor["id"] = upload->uploadId;
    descriptor["fileName"] = platform::toUtf8(upload->fileName);
    descriptor["mimeType"] = upload->mimeType;
    descriptor["size"] = upload->declaredSize;
    descriptor["path"] = platform::toUtf8(upload->path);

    Uploaded finished;
    finished.owner = upload->clientId;
    finished.sha256 = std::move(digest);
    finished.descriptor = descriptor;
    finished.folder = upload->folder;
    finished.path = upload->path;
    finished.mimeType = upload->mimeType;
    finished.size = upload->declaredSize;
    // The lifetime runs from the finish and is not extended later. Destroying the entry, by a
    // release or at close, destroys its timer with it.
    std::weak_ptr<UploadStore> weak = weak_from_this();
    finished.expiry = std::make_unique<platform::OneShotTimer>(
        m_options.finishedLifetime, [weak, id = upload->uploadId] {
            if (auto store = weak.lock())
                platform::detach(store->removeFinished(id), uploadStoreLog,
                                 "an old upload's deletion");
        });
    // No suspension separates these steps, so a begin never sees the upload counted twice or not
    // at all. One open upload of 500 bytes becomes one stored file of 500 bytes, leaving both
    // capacity sums unchanged.
    m_finished.insert_or_assign(upload->uploadId, std::move(finished));
    ++m_storedFiles;
    m_storedBytes += upload->declaredSize;
    upload->idle.reset();
    // This frees the request id, so the client may use it for a new begin.
    std::erase_if(m_open, [&upload](const auto& entry) { return entry.second == upload; });
    co_return descriptor;
}

// ---- ending uploads --------------------------------------------------------------------------

QCoro::Task<void> UploadStore::abort(std::string requestId, std::string clientId) {
    auto guard = shared_from_this();
    // An upload that is no longer open is not an error: the idle timer, the client's close and the
    // store's close may all ask for the same abort.
    const std::string key = uploadKey(clientId, requestId);
    const auto found = std::find_if(m_open.begin(), m_open.end(),
                                    [&key](const auto& entry) { return entry.first == key; });
    if (found == m_open.end())
        co_return;
    // A copy of the pointer, since the erase below destroys the entry that held it.
    const std::shared_ptr<Upload> upload = found->second;
    // The order matters. Leaving m_open first makes queued and suspended turns fail at their next
    // checkCurrent. Only once the chain is idle is the file closed and the folder deleted;
    // earlier, a running turn could still be writing to the file or creating the folder.
    m_open.erase(found);
    upload->idle.reset();
    const platform::Future<void> idle = upload->chain.idle();
    co_await idle;
    // There is no file if no start frame opened one, or if a finish has already closed it.
    if (upload->file) {
        upload->file->close();
        upload->file.reset();
    }
    auto deleting = deleteFolder(upload->folder);
    co_await std::move(deleting);
}

QCoro::Task<void> UploadStore::deleteFolder(QString folder) {
    // Copied so that the worker does not reach into the store.
    const QString dataFolder = m_dataFolder;
    auto removing =
        platform::runOnWorker([dataFolder, folder] { removeUploadFolder(dataFolder, folder); });
    co_await std::move(removing);
}

QCoro::Task<void> UploadStore::removeFinished(std::string uploadId) {
    auto guard = shared_from_this();
    const auto found = m_finished.find(uploadId);
    if (found == m_finished.end())
        co_return;
    // Everything needed is taken and the entry erased before the first wait, so a second call for
    // the same id, say a release racing the expiry, returns above and does not lower the totals
    // twice.
    const QString folder = found->second.folder;
    --m_storedFiles;
    m_storedBytes -= found->second.size;
    m_finished.erase(found);
    try {
        auto deleting = deleteFolder(folder);
        co_await std::move(deleting);
    } catch (const std::exception& error) {
        // The next initialisation deletes what is left.
        qCWarning(uploadStoreLog) << "cannot delete a finished upload:" << error.what();
    }
}

QCoro::Task<void> UploadStore::release(std::string clientId, json::array attachments) {
    auto guard = shared_from_this();
    for (const auto& item : attachments) {
        const auto* object = item.if_object();
        // Items that are not objects, have no id, name an unknown upload or belong to another
        // client are passed over silently, and the rest are still released. `attachments` is the
        // coroutine's own copy, so `item` stays valid across the waits.
        const auto* id = object ? platform::jsonString(*object, "id") : nullptr;
        if (!id)
            continue;
        const auto found = m_finished.find(std::string(*id));
        if (found == m_finished.end() || found->second.owner != clientId)
            continue;
        auto removing = removeFinished(std::string(*id));
        co_await std::move(removing);
    }
}

QCoro::Task<void> UploadStore::closeClient(std::string clientId) {
    auto guard = shared_from_this();
    // The futures are gathered before the first wait, because each begin removes itself from
    // m_pending as it ends. A cancelled begin fails once its initialisation is over, so it adds no
    // upload after this call has gone through m_open.
    std::vector<platform::Future<void>> cancelled;
    for (const auto& pending : m_pending) {
        if (pending->clientId != clientId)
            continue;
        pending->cancelled = true;
        cancelled.push_back(pending->done.future());
    }
    // The ids are copied out because abort erases from m_open, which would break a loop running
    // over it. Finished uploads are left alone; they last until their release, their expiry or the
    // store's close.
    std::vector<std::string> requestIds;
    for (const auto& [key, upload] : m_open)
        if (upload->clientId == clientId)
            requestIds.push_back(upload->requestId);
    for (const auto& requestId : requestIds) {
        try {
            auto aborting = abort(requestId, clientId);
            co_await std::move(aborting);
        } catch (const std::exception& error) {
            // The client's other uploads go all the same; the next initialisation deletes this.
            qCWarning(uploadStoreLog) << "cannot delete a closed client's upload:" << error.what();
        }
    }
    for (const auto& done : cancelled)
        co_await done;
}

QCoro::Task<void> UploadStore::close() {
    auto closing = m_closing.run([this] { return runClose(); });
    co_await closing;
}

QCoro::Task<void> UploadStore::runClose() {
    auto guard = shared_from_this();
    // Set before anything is awaited, so that no new begin gets in. Those already waiting see it
    // after the initialisation and fail, and once they are done nothing more can be added to
    // m_open.
    m_closed = true;
    std::vector<platform::Future<void>> begins;
    for (const auto& pending : m_pending)
        begins.push_back(pending->done.future());
    for (const auto& done : begins)
        co_await done;
    // Takes the front anew each round, since the list may change during a wait. abort erases the
    // entry before any step that can throw, so the loop ends even if every deletion fails.
    while (!m_open.empty()) {
        const auto upload = m_open.front().second;
        try {
            auto aborting = abort(upload->requestId, upload->clientId);
            co_await std::move(aborting);
        } catch (const std::exception& error) {
            // The next initialisation deletes what is left.
            qCWarning(uploadStoreLog) << "cannot delete an open upload at close:" << error.what();
        }
    }
    // Drops the records and their expiry timers but not the files, which stay on disk until a
    // later initialisation prunes their folders.
    m_finished.clear();
}

} // namespace tolvane::extensions::uploads
