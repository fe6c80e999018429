#pragma once

#include <QString>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::extensions::uploads {

// The MIME type a file of this safe name must be sent as, by its lower-cased extension (".png",
// ".jpg", ".jpeg", ".txt", ".md"); none for every other name.
std::optional<std::string> acceptedMimeType(const QString& safeFileName);

// Whether `mimeType` is a text type ("text/..."), whose size limit and expansion differ.
bool isTextType(std::string_view mimeType);

// Proves that the bytes are what their MIME type says: strict UTF-8 without U+0000 for text,
// the PNG or JPEG signature for images. Fails with ExtensionException "attachment_type_mismatch",
// also for any other type.
void validateAttachmentBytes(std::string_view bytes, std::string_view mimeType);

// The most `validateAttachmentBytes` reads of an image: its signature. The bytes that follow
// decide nothing, so a reader may hand over only these.
inline constexpr std::size_t imageCheckBytes = 8;

} // namespace tolvane::extensions::uploads
