// A phone's uploads as the relay host hands them to the upload store, on a data folder of its
// own: a script of begins (a request id, client, type and size picked from small tables), raw
// binary frames (start, data, finish or anything else), aborts and closed clients. The store
// stays within its limits, and every finished upload is a file of the size it reports.
#include "platform/async/shared_task.h"
#include "platform/errors.h"
#include "tolvane/extensions/uploads/upload_store.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

namespace json = platform::json;
using tolvane::extensions::uploads::UploadFrameError;
using tolvane::extensions::uploads::UploadStore;
using tolvane::extensions::uploads::UploadStoreOptions;

const UploadStoreOptions limits{.maxTextBytes = 64,
                                .maxOtherBytes = 512,
                                .maxClientUploads = 2,
                                .maxUploads = 4,
                                .maxStoredBytes = 1'024,
                                .maxFrameData = 96};

// Runs the loop until `task` ends: the store's work runs on the loop and its workers, and hands
// back through posted events. A task that hangs is a finding.
template <typename T> T await(QCoro::Task<T> task) {
    auto future = platform::share<T>(std::move(task));
    const QDeadlineTimer deadline(std::chrono::seconds(30));
    while (!future.isDone()) {
        if (deadline.hasExpired())
            std::abort();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    return future.result();
}

QTemporaryDir& root() {
    static QTemporaryDir folder;
    return folder;
}

// Reads the script's bytes; zeros past its end.
class Script {
public:
    Script(const std::uint8_t* data, std::size_t size)
        : m_data(data)
        , m_size(size) {}
    bool more() const { return m_at < m_size; }
    std::uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    std::string bytes(std::size_t count) {
        count = std::min(count, m_size - m_at);
        std::string taken(reinterpret_cast<const char*>(m_data + m_at), count);
        m_at += count;
        return taken;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

const char* const requestIds[] = {"r0", "r1", "r2"};
const char* const clients[] = {"phone", "tablet"};
const char* const types[] = {"text/plain", "image/png", "application/pdf", "image/jpeg"};

json::object beginMembers(Script& script, const std::string& requestId) {
    const std::uint8_t kind = script.byte();
    const std::int64_t size = (std::int64_t(script.byte()) << 8 | script.byte()) % 1'100;
    return {{"requestId", requestId},
            {"fileName", (kind & 0x10) != 0 ? "notes.txt" : "picture.png"},
            {"mimeType", types[kind % 4]},
            {"size", size},
            {"modifiedAt", "2026-01-01T00:00:00Z"}};
}

void checkFinished(const json::object& reply) {
    const json::value* file = reply.if_contains("file");
    if (!file || !file->is_object())
        return;
    const json::object& descriptor = file->as_object();
    const json::string* path = platform::jsonString(descriptor, "path");
    const std::optional<std::int64_t> size = platform::jsonInteger(descriptor, "size");
    if (!path || !size || *size > limits.maxOtherBytes ||
        QFileInfo(QString::fromUtf8(path->data(), qsizetype(path->size()))).size() != *size)
        std::abort();
}

void checkLimits(const UploadStore& store) {
    if (store.openUploads() + store.storedFiles() > limits.maxUploads ||
        store.storedBytes() > limits.maxStoredBytes || store.storedBytes() < 0)
        std::abort();
}

void step(UploadStore& store, Script& script) {
    const std::uint8_t op = script.byte();
    const std::string requestId = requestIds[(op >> 2) % 3];
    const std::string client = clients[(op >> 4) & 1];
    switch (op & 3) {
    case 0: {
        json::object members = beginMembers(script, requestId);
        try {
            await(store.begin(requestId, std::move(members), client));
        } catch (const platform::CodedError&) {
        }
        break;
    }
    case 1: {
        const std::size_t length = std::size_t(script.byte()) << 8 | script.byte();
        std::string frame = script.bytes(length);
        try {
            if (const auto reply = await(store.handleBinary(std::move(frame), client)))
                checkFinished(*reply);
        } catch (const UploadFrameError&) {
        }
        break;
    }
    case 2:
        await(store.abort(requestId, client));
        break;
    default:
        await(store.closeClient(client));
        break;
    }
    checkLimits(store);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication app(*argc, *argv);
    qputenv("QT_LOGGING_RULES", "pelvaro.*=false");
    if (!root().isValid() || !QDir(root().path()).mkpath(QStringLiteral("data")))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One data folder for every run: each store's initialisation clears what the last one left.
    const std::shared_ptr<UploadStore> store =
        UploadStore::create(root().filePath(QStringLiteral("data")), limits);
    Script script(data, size);
    for (int steps = 0; script.more() && steps < 64; ++steps)
        step(*store, script);
    await(store->close());
    return 0;
}
