/*
 * Builds a DescribedImage from raw bytes, reading the type and the digest from them before they
 * are moved into the result.
 */
#include "tolvane/extensions/images/described_image.h"

#include "platform/base64.h"
#include "platform/hashes.h"
#include "platform/text.h"
#include "tolvane/extensions/extension_exception.h"
#include "tolvane/extensions/images/image_data.h"

namespace tolvane::extensions::images {

DescribedImage DescribedImage::of(QByteArray bytes) {
    DescribedImage image;
    image.mime = imageMime(bytes);
    const std::string digest = platform::md5(std::string_view(bytes.constData(), bytes.size()));
    // The 16 digest bytes become 24 characters, the last two of them padding.
    image.md5 = platform::toQString(platform::base64Encode(digest));
    if (bytes.size() < 1 || bytes.size() > kMaxImageBytes)
        throw ExtensionException("image_too_large");
    image.bytes = std::move(bytes);
    return image;
}

} // namespace tolvane::extensions::images
