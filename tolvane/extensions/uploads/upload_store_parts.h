#pragma once

// What the store keeps of each upload; shared by the store's sources only.
#include "platform/async/completion.h"
#include "platform/async/serial_chain.h"
#include "platform/async/timing.h"
#include "tolvane/extensions/uploads/upload_store.h"

#include <QByteArray>
#include <QFile>

namespace tolvane::extensions::uploads {

// The SHA-256 of an upload's bytes in lower-case hex, worked out on a worker: a whole attachment
// list is up to 16 MiB, too long to hold the loop.
QCoro::Task<std::string> digestOf(QByteArray bytes);

struct UploadStore::Upload {
    std::string key;
    std::string requestId;
    std::string clientId;
    std::string uploadId;
    QString fileName;
    std::string mimeType;
    std::string modifiedAt;
    QString folder;
    QString path;
    std::int64_t declaredSize = 0;
    std::int64_t written = 0;
    bool started = false;
    std::unique_ptr<QFile> file;
    std::unique_ptr<platform::OneShotTimer> idle;
    platform::SerialChain chain;
};

struct UploadStore::Uploaded {
    std::string owner;
    std::string sha256;
    json::object descriptor;
    QString folder;
    QString path;
    std::string mimeType;
    std::int64_t size = 0;
    std::unique_ptr<platform::OneShotTimer> expiry;
};

struct UploadStore::PendingBegin {
    std::string clientId;
    platform::Completion<void> done;
    bool cancelled = false;
};

} // namespace tolvane::extensions::uploads
