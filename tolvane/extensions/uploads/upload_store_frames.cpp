// The binary frames of an upload, read and routed to the store's operations.
#include "tolvane/extensions/extension_exception.h"
#include "tolvane/extensions/uploads/upload_frame.h"
#include "tolvane/extensions/uploads/upload_store.h"

namespace tolvane::extensions::uploads {

namespace {

json::object finishReply(const std::string& requestId, json::object file) {
    json::object reply;
    reply["requestId"] = requestId;
    reply["file"] = std::move(file);
    return reply;
}

json::object errorReply(const std::string& requestId, const std::string& code) {
    json::object reply;
    reply["requestId"] = requestId;
    reply["error"] = code;
    reply["file"] = nullptr;
    return reply;
}

} // namespace

QCoro::Task<std::optional<json::object>> UploadStore::handleBinary(std::string frame,
                                                                   std::string clientId) {
    auto guard = shared_from_this();
    // Stays outside the try block: until the frame is read there is no request id to abort or
    // answer.
    UploadFrame read = readUploadFrame(std::move(frame));
    const std::string requestId = read.requestId;
    std::optional<json::object> reply;
    std::optional<std::string> failure;
    try {
        switch (read.kind) {
        case UploadFrameKind::start: {
            auto starting = startFrame(requestId, std::move(read.header), clientId);
            co_await std::move(starting);
            break;
        }
        case UploadFrameKind::data: {
            // The frame's buffer moves on whole with the offset where its data begins, which saves
            // copying the data into a string of its own.
            auto appending = appendAt(requestId, std::move(read.bytes), read.dataOffset, clientId);
            co_await std::move(appending);
            break;
        }
        case UploadFrameKind::finish: {
            auto finishing = finish(requestId, clientId);
            json::object file = co_await std::move(finishing);
            reply = finishReply(requestId, std::move(file));
            break;
        }
        }
    } catch (const ExtensionException& error) {
        // Just noted here, since a coroutine can't co_await inside a catch handler; the abort
        // follows below. Other exception types pass through to the caller without an abort.
        failure = error.code();
    }
    if (failure) {
        // Awaited before the answer is built, so the upload is gone by the time the phone learns
        // of the error. For an upload that was never open this does nothing.
        auto aborting = abort(requestId, clientId);
        co_await std::move(aborting);
        co_return errorReply(requestId, *failure);
    }
    co_return reply;
}

} // namespace tolvane::extensions::uploads
