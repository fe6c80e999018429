#pragma once

#include <QByteArray>
#include <QString>

namespace tolvane::extensions::images {

// Image bytes as the image service holds them for an upload.
struct DescribedImage {
    QByteArray bytes;
    // From the first bytes (imageMime).
    QString mime;
    // Standard Base64, padded, of the MD5 digest of the bytes.
    QString md5;

    // Fails with ExtensionException "invalid_image" for bytes that are no PNG, JPEG, GIF or WebP
    // image, then "image_too_large" outside 1 to 16,777,216 bytes.
    static DescribedImage of(QByteArray bytes);
};

} // namespace tolvane::extensions::images
