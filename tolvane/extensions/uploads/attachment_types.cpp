/*
 * Ties an attachment's name to its content in two steps: the last extension picks a MIME type, and
 * the bytes are then checked against such a type. Neither step calls the other or keeps state, so
 * a new image type needs both a table row and a signature branch, or its bytes are refused.
 */
#include "tolvane/extensions/uploads/attachment_types.h"

#include "platform/text.h"
#include "tolvane/extensions/extension_exception.h"
#include "tolvane/extensions/uploads/upload_codes.h"

#include <array>
#include <utility>

namespace tolvane::extensions::uploads {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> acceptedTypes{{
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".txt", "text/plain"},
    {".md", "text/markdown"},
}};

[[noreturn]] void mismatch() {
    throw ExtensionException(std::string(upload_codes::typeMismatch));
}

// Bytes shorter than the prefix compare unequal, so an empty or cut-off image fails.
bool startsWith(std::string_view bytes, std::string_view prefix) {
    return bytes.substr(0, prefix.size()) == prefix;
}

constexpr std::string_view pngSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::string_view jpegSignature("\xff\xd8\xff", 3);
static_assert(pngSignature.size() <= imageCheckBytes && jpegSignature.size() <= imageCheckBytes);

} // namespace

std::optional<std::string> acceptedMimeType(const QString& safeFileName) {
    // A dot that begins the name starts a hidden name, not an extension: ".png" has none.
    const qsizetype dot = safeFileName.lastIndexOf(u'.');
    // Covers no dot (-1) and a leading one (0); "a.tar.PNG" has its last dot at 5 and goes on as
    // ".png".
    if (dot <= 0)
        return std::nullopt;
    const std::string extension = platform::toUtf8(safeFileName.mid(dot).toLower());
    for (const auto& [accepted, mime] : acceptedTypes)
        if (extension == accepted)
            return std::string(mime);
    return std::nullopt;
}

bool isTextType(std::string_view mimeType) {
    return startsWith(mimeType, "text/");
}

void validateAttachmentBytes(std::string_view bytes, std::string_view mimeType) {
    if (isTextType(mimeType)) {
        // U+0000 is itself valid UTF-8, hence the separate search; empty text passes both.
        if (!platform::isValidUtf8(bytes) || bytes.find('\0') != std::string_view::npos)
            mismatch();
        return;
    }
    if (mimeType == "image/png") {
        if (!startsWith(bytes, pngSignature))
            mismatch();
        return;
    }
    if (mimeType == "image/jpeg") {
        if (!startsWith(bytes, jpegSignature))
            mismatch();
        return;
    }
    mismatch();
}

} // namespace tolvane::extensions::uploads
