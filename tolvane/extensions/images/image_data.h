#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <string_view>

namespace tolvane::extensions::images {

// The longest image text taken, in UTF-16 code units, and the most image bytes.
inline constexpr qsizetype kMaxImageTextUnits = 22'369'724;
inline constexpr qsizetype kMaxImageBytes = 16'777'216;

// The MIME type of image bytes from their first bytes only: "image/png", "image/jpeg",
// "image/gif" or "image/webp". Fails with ExtensionException "invalid_image" for anything else.
QString imageMime(QByteArrayView bytes);

// The bytes of a data URL ("data:image/png;base64,...", also jpeg, webp and gif; the declared
// type need not match the bytes) or of bare Base64 image text. Tabs, line breaks and spaces are
// ignored; the rest must be canonical standard Base64. Fails with ExtensionException
// "image_too_large" (text over kMaxImageTextUnits, bytes over kMaxImageBytes) or "invalid_image"
// (another data URL, malformed Base64, bytes that are no known image).
QByteArray decodeRaster(std::string_view text);

} // namespace tolvane::extensions::images
