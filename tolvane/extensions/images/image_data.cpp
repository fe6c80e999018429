/*
 * Tells an image's type from its leading bytes and turns image text, either a data URL or bare
 * Base64, into bytes that passed that same test. The text goes through a length limit, the removal
 * of a known data URL prefix, the removal of whitespace, a form check, the decoder, a byte limit
 * and at last imageMime. The length limit comes first so that oversized text is turned away before
 * it is copied or decoded.
 */
#include "tolvane/extensions/images/image_data.h"

#include "platform/base64.h"
#include "platform/text.h"
#include "tolvane/extensions/extension_exception.h"

#include <array>

namespace tolvane::extensions::images {

namespace {

[[noreturn]] void invalid() {
    throw ExtensionException("invalid_image");
}

bool isBase64Letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// "^[A-Za-z0-9+/]+={0,2}$" and a multiple of 4 long.
bool looksLikeBase64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0)
        return false;
    std::size_t end = text.size();
    // At most two "=" come off the end. A third stays and fails the letter test below: "A===" is 4
    // long, shrinks to "A=" and is refused.
    for (int pad = 0; pad < 2 && end > 0 && text[end - 1] == '='; ++pad)
        --end;
    if (end == 0)
        return false;
    for (std::size_t i = 0; i < end; ++i) {
        if (!isBase64Letter(text[i]))
            return false;
    }
    return true;
}

} // namespace

QString imageMime(QByteArrayView bytes) {
    if (bytes.startsWith("\x89PNG\r\n\x1a\n"))
        return QStringLiteral("image/png");
    if (bytes.startsWith("\xff\xd8\xff"))
        return QStringLiteral("image/jpeg");
    if (bytes.startsWith("GIF87a") || bytes.startsWith("GIF89a"))
        return QStringLiteral("image/gif");
    // The length is tested before sliced, which needs bytes 8 to 11 to exist. Bytes 4 to 7 hold
    // the RIFF size, which varies and is not compared.
    if (bytes.startsWith("RIFF") && bytes.size() >= 12 && bytes.sliced(8, 4) == "WEBP")
        return QStringLiteral("image/webp");
    invalid();
}

QByteArray decodeRaster(std::string_view text) {
    // UTF-8 never takes fewer bytes than UTF-16 units, so short texts need no counting.
    if (text.size() > static_cast<std::size_t>(kMaxImageTextUnits) &&
        platform::utf16Length(text) > static_cast<std::size_t>(kMaxImageTextUnits))
        throw ExtensionException("image_too_large");

    if (text.starts_with("data:")) {
        static constexpr std::array<std::string_view, 4> prefixes = {
            "data:image/png;base64,", "data:image/jpeg;base64,", "data:image/webp;base64,",
            "data:image/gif;base64,"};
        bool matched = false;
        for (std::string_view prefix : prefixes) {
            if (text.starts_with(prefix)) {
                text.remove_prefix(prefix.size());
                matched = true;
                break;
            }
        }
        if (!matched)
            invalid();
    }

    // Most image text has no line breaks: only copy when some must go.
    std::string compact;
    std::string_view base64 = text;
    if (text.find_first_of("\t\r\n ") != std::string_view::npos) {
        compact.reserve(text.size());
        for (char c : text) {
            if (c != '\t' && c != '\r' && c != '\n' && c != ' ')
                compact.push_back(c);
        }
        // The view now points into compact, so compact has to stay alive and unchanged until
        // decoding is over.
        base64 = compact;
    }
    if (!looksLikeBase64(base64))
        invalid();
    std::string bytes;
    try {
        // The decoder takes canonical text only: padding bits must be zero, so encoding the bytes
        // again gives the same text.
        bytes = platform::base64Decode(base64);
    } catch (const platform::Base64Error&) {
        invalid();
    }
    // The text limit does not imply this one: 22,369,724 letters without padding decode to
    // 16,777,293 bytes, 77 over the limit.
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(kMaxImageBytes))
        throw ExtensionException("image_too_large");
    QByteArray raster = QByteArray::fromStdString(bytes);
    // The type is dropped; the call is made because it throws for bytes of no known image format.
    imageMime(raster);
    return raster;
}

} // namespace tolvane::extensions::images
