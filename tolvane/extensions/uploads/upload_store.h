#pragma once

#include "platform/async/shared_task.h"
#include "platform/json.h"
#include "tolvane/extensions/uploads/upload_frame.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::extensions::uploads {

namespace json = platform::json;

// Times and limits of the store; the defaults are the production values.
struct UploadStoreOptions {
    // An open upload that hears no frame this long is aborted.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(600)};
    // A finished upload that no accepted message released is deleted this long after its finish
    // (a phone that uploads and never sends would otherwise fill the store for good).
    std::chrono::milliseconds finishedLifetime{std::chrono::hours(24)};
    // Declared size limits by type: "text/..." and everything else.
    std::int64_t maxTextBytes = 65'536;
    std::int64_t maxOtherBytes = 1'048'576;
    std::size_t maxClientUploads = 4;
    // Finished plus open uploads, all clients.
    std::size_t maxUploads = 1024;
    // Bytes of finished uploads plus the declared sizes of open ones, all clients.
    std::int64_t maxStoredBytes = 268'435'456;
    std::size_t maxFolderEntries = 1024;
    std::int64_t maxFrameData = 262'144;
    std::size_t maxAttachments = 1024;
    std::int64_t maxAttachmentBytes = 16'777'216;
};

// The phones' attachments on their way to a message: each upload is a folder
// `uploads/upload_<uuid>` of the real data folder holding one file, written frame by frame as it
// arrives (never held whole in memory), re-read and proven at its finish and again when a
// message names it. Failures are ExtensionException with the codes of upload_codes.h; errors of
// the file system while the store initialises pass on as they are.
//
// Initialisation runs once, at the first begin that passes its own checks; a failed run stays
// failed. It deletes the upload folders an earlier run left (finished uploads live in memory
// only, so nothing can name them any more) and fails with "attachment_capacity" for an uploads
// folder holding anything else, or more than `maxFolderEntries` entries.
//
// A finished upload is deleted from disk when `release` names it (once the message carrying it
// was accepted), after `finishedLifetime`, or at the next initialisation.
//
// Everything runs on the loop; keep the store in the shared_ptr that `create` gives and await
// `close` before dropping it.
class UploadStore : public std::enable_shared_from_this<UploadStore> {
public:
    // Reads nothing until the first begin.
    static std::shared_ptr<UploadStore> create(QString dataFolder, UploadStoreOptions options = {});
    ~UploadStore();
    UploadStore(const UploadStore&) = delete;
    UploadStore& operator=(const UploadStore&) = delete;

    // Opens an upload for a "file.upload.request" message (`fileName`, `mimeType`, `size`,
    // `modifiedAt`). Fails with "runtime_closed"; "invalid_attachment" (a request id of 1 to 200
    // UTF-16 code units and at most 255 bytes of UTF-8, which frames can carry; a client id; the
    // members' forms); "attachment_type_mismatch"; "attachment_too_large"; "attachment_busy";
    // "attachment_capacity"; "attachment_not_found" when the client's last connection closed
    // while it waited for the initialisation. A failed begin leaves nothing behind.
    QCoro::Task<void> begin(std::string requestId, json::object message, std::string clientId);

    // One decrypted binary upload frame of `clientId`: none for start and data frames,
    // {`requestId`, `file`: the descriptor} for a finish. A frame whose upload operation fails
    // (a code above, or "attachment_write_failed" when the file system fails) aborts that upload
    // and is answered {`requestId`, `error`: the code, `file`: null}. Throws UploadFrameError for
    // a frame that does not follow the layout, leaving the upload as it is.
    QCoro::Task<std::optional<json::object>> handleBinary(std::string frame, std::string clientId);

    // The operations of the frames, run one after another per upload. Each fails with
    // "attachment_not_found" when no such upload is open; file-system failures become
    // "attachment_write_failed".
    QCoro::Task<void> startFrame(std::string requestId, json::object header, std::string clientId);
    QCoro::Task<void> append(std::string requestId, std::string data, std::string clientId);
    // The descriptor {type "uploaded_file", id, fileName, mimeType, size, path}.
    QCoro::Task<json::object> finish(std::string requestId, std::string clientId);

    // Removes an open upload and its folder once its running operations ended; nothing for an
    // unknown upload.
    QCoro::Task<void> abort(std::string requestId, std::string clientId);

    // Re-reads and proves each finished upload a message names (items {type "uploaded_file",
    // id}) and gives the descriptors expanded with `name`, `mime` and `text` or `imageUrl`.
    // Fails with "attachment_capacity" (too many items or bytes), "invalid_attachment",
    // "attachment_not_found" (not finished or another client's), "attachment_changed" and the
    // codes of the bounded read.
    QCoro::Task<json::array> validateAttachments(std::string clientId, json::array attachments);

    // Deletes the finished uploads of `clientId` that `attachments` names (descriptors or the
    // phone's items; anything else is skipped). The send path's caller calls it once a message
    // carrying them was accepted; they can be named no more. Never fails.
    QCoro::Task<void> release(std::string clientId, json::array attachments);

    // Cancels the client's begins waiting for the initialisation and aborts its open uploads.
    QCoro::Task<void> closeClient(std::string clientId);

    // Refuses new begins, waits for the running ones, aborts every open upload and forgets the
    // finished ones (the next initialisation deletes their folders). Every call shares one run.
    QCoro::Task<void> close();

    std::size_t openUploads() const { return m_open.size(); }
    std::size_t storedFiles() const { return m_storedFiles; }
    std::int64_t storedBytes() const { return m_storedBytes; }

private:
    struct Upload;
    struct Uploaded;
    struct PendingBegin;

    UploadStore(QString dataFolder, UploadStoreOptions options);

    QCoro::Task<void> initialise();
    std::shared_ptr<Upload> openUpload(const std::string& requestId, const std::string& clientId);
    void armIdle(const std::shared_ptr<Upload>& upload);
    void checkCurrent(const std::shared_ptr<Upload>& upload) const;
    QCoro::Task<void> runStart(std::shared_ptr<Upload> upload, json::object header);
    // The data of a frame: `bytes` from `offset` on.
    QCoro::Task<void> appendAt(std::string requestId, std::string bytes, std::size_t offset,
                               std::string clientId);
    QCoro::Task<void> runAppend(std::shared_ptr<Upload> upload, std::string bytes,
                                std::size_t offset);
    QCoro::Task<json::object> runFinish(std::shared_ptr<Upload> upload);
    QCoro::Task<void> removeFinished(std::string uploadId);
    QCoro::Task<void> deleteFolder(QString folder);
    QCoro::Task<void> runClose();

    QString m_dataFolder;
    UploadStoreOptions m_options;
    // The data folder with its links resolved, and its `uploads`, once initialised.
    QString m_realDataFolder;
    QString m_uploadsFolder;
    // Upload key (client id, U+0000, request id) to upload, in insertion order.
    std::vector<std::pair<std::string, std::shared_ptr<Upload>>> m_open;
    std::map<std::string, Uploaded> m_finished;
    std::vector<std::shared_ptr<PendingBegin>> m_pending;
    platform::Memo<void> m_init;
    platform::Memo<void> m_closing;
    bool m_closed = false;
    std::int64_t m_storedBytes = 0;
    std::size_t m_storedFiles = 0;
};

} // namespace tolvane::extensions::uploads
