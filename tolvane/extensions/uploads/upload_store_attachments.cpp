// The attachments of a message: proven against the finished uploads they name, then expanded.
#include "tolvane/extensions/uploads/upload_store.h"
#include "tolvane/extensions/uploads/upload_store_parts.h"

#include "platform/base64.h"
#include "platform/hashes.h"
#include "tolvane/extensions/extension_exception.h"
#include "tolvane/extensions/files/bounded_read.h"
#include "tolvane/extensions/files/private_path.h"
#include "tolvane/extensions/uploads/attachment_types.h"
#include "tolvane/extensions/uploads/upload_codes.h"

namespace tolvane::extensions::uploads {

namespace {

[[noreturn]] void fail(std::string_view code) {
    throw ExtensionException(std::string(code));
}

// Text types carry their bytes as they are under "text"; the rest become a data URL, so three
// bytes of image/png end as "data:image/png;base64," and four characters. Base64 makes that member
// about a third longer than the file.
json::object expanded(json::object descriptor, const std::string& mimeType,
                      std::string_view bytes) {
    // Copied first: adding a member may move the object's storage, and the source with it.
    json::value name = descriptor.at("fileName");
    descriptor["name"] = std::move(name);
    descriptor["mime"] = mimeType;
    if (isTextType(mimeType))
        descriptor["text"] = bytes;
    else
        descriptor["imageUrl"] = "data:" + mimeType + ";base64," + platform::base64Encode(bytes);
    return descriptor;
}

} // namespace

// Works in two passes. The first looks up the items without suspending and copies what the second
// needs, so a release or expiry during the awaits can't pull an entry away under it. One failing
// item fails the whole list; otherwise the results keep the order of the items.
QCoro::Task<json::array> UploadStore::validateAttachments(std::string clientId,
                                                          json::array attachments) {
    auto guard = shared_from_this();
    if (attachments.size() > m_options.maxAttachments)
        fail(upload_codes::capacity);

    struct Named {
        json::object descriptor;
        QString path;
        std::string mimeType;
        std::string sha256;
        std::int64_t size = 0;
    };
    std::vector<Named> named;
    named.reserve(attachments.size());
    std::int64_t total = 0;
    for (const auto& item : attachments) {
        const auto* object = item.if_object();
        const auto* type = object ? platform::jsonString(*object, "type") : nullptr;
        if (!type || *type != "uploaded_file")
            fail(upload_codes::invalid);
        const auto* id = platform::jsonString(*object, "id");
        // A missing id, an unknown one and another client's upload end in the same code, so the
        // answer doesn't tell a client that a foreign upload exists.
        const auto found = id ? m_finished.find(std::string(*id)) : m_finished.end();
        if (found == m_finished.end() || found->second.owner != clientId)
            fail(upload_codes::notFound);
        // An upload named twice counts twice. With the defaults, sixteen files of 1,048,576 bytes
        // add up to exactly 16,777,216 and pass; one more byte is over.
        total += found->second.size;
        if (total > m_options.maxAttachmentBytes)
            fail(upload_codes::capacity);
        named.push_back({found->second.descriptor, found->second.path, found->second.mimeType,
                         found->second.sha256, found->second.size});
    }

    json::array result;
    result.reserve(named.size());
    for (auto& upload : named) {
        auto provingPrivate = files::verifyPrivatePath(m_dataFolder, upload.path, true);
        co_await std::move(provingPrivate);
        auto reading = files::readBoundedFile(upload.path, upload.size);
        const QByteArray bytes = co_await std::move(reading);
        // The view borrows from `bytes`, which must outlive both uses below.
        const std::string_view view(bytes.constData(), std::size_t(bytes.size()));
        auto hashing = digestOf(bytes);
        const std::string digest = co_await std::move(hashing);
        // Catches a file altered on disk since its finish even when its length stayed the same.
        if (digest != upload.sha256)
            fail(upload_codes::changed);
        validateAttachmentBytes(view, upload.mimeType);
        result.push_back(expanded(std::move(upload.descriptor), upload.mimeType, view));
    }
    co_return result;
}

} // namespace tolvane::extensions::uploads
