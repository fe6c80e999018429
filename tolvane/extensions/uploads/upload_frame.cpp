/*
 * Splits one binary frame into its kind, its request id and either a parsed header or the
 * untouched data. Lengths are checked before the bytes they cover are read, and every departure
 * from the layout throws UploadFrameError.
 */
#include "tolvane/extensions/uploads/upload_frame.h"

#include "platform/json_pruned.h"
#include "platform/text.h"

namespace tolvane::extensions::uploads {

namespace {

// A start header's own members are flat; what a phone nests below its extra members is never
// read, so it is read as null past this depth rather than refused.
constexpr std::size_t maxHeaderDepth = 4;

} // namespace

UploadFrame readUploadFrame(std::string frame) {
    // The shortest frame is a kind, a length of 1 and one id byte.
    if (frame.size() < 3)
        throw UploadFrameError("upload frame too short");
    const auto byteAt = [&frame](std::size_t offset) {
        // Going through unsigned char keeps bytes from 128 up from turning into huge offsets where
        // char is signed.
        return static_cast<std::size_t>(static_cast<unsigned char>(frame[offset]));
    };
    const std::size_t n = byteAt(1);
    if (n == 0 || frame.size() < n + 2)
        throw UploadFrameError("upload frame's request id is cut short");
    UploadFrame result;
    result.requestId = frame.substr(2, n);
    if (!platform::isValidUtf8(result.requestId))
        throw UploadFrameError("upload frame's request id is not UTF-8");

    switch (byteAt(0)) {
    case static_cast<std::size_t>(UploadFrameKind::start): {
        if (frame.size() < n + 4)
            throw UploadFrameError("start frame without its header length");
        // With n = 2 the length sits at offsets 4 and 5 and the header begins at 6; bytes 0x01
        // 0x2C give 300, so the frame must be exactly 306 bytes long.
        const std::size_t length = (byteAt(n + 2) << 8) | byteAt(n + 3);
        if (frame.size() != n + 4 + length)
            throw UploadFrameError("start frame's header length does not match the frame");
        const std::string_view header = std::string_view(frame).substr(n + 4);
        if (!platform::isValidUtf8(header))
            throw UploadFrameError("start frame's header is not UTF-8");
        try {
            platform::PrunedJson read = platform::parseJsonPruned(
                header, {.maxBytes = header.size() + 1, .maxDepth = maxHeaderDepth});
            if (!read.value.is_object())
                throw UploadFrameError("start frame's header is not a JSON object");
            result.header = std::move(read.value.get_object());
        } catch (const platform::JsonParseError&) {
            throw UploadFrameError("start frame's header is not a JSON object");
        }
        result.kind = UploadFrameKind::start;
        return result;
    }
    case static_cast<std::size_t>(UploadFrameKind::data):
        result.kind = UploadFrameKind::data;
        // With n = 2 the data begins at offset 4. A frame that ends there yields empty data, which
        // the store refuses.
        result.dataOffset = n + 2;
        result.bytes = std::move(frame);
        return result;
    case static_cast<std::size_t>(UploadFrameKind::finish):
        if (frame.size() != n + 2)
            throw UploadFrameError("finish frame with bytes after its request id");
        result.kind = UploadFrameKind::finish;
        return result;
    default:
        throw UploadFrameError("unknown upload frame kind");
    }
}

} // namespace tolvane::extensions::uploads
