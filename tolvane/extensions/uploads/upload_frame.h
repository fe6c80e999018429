#pragma once

#include "platform/json.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tolvane::extensions::uploads {

// The kinds of binary upload frame, the first byte of a decrypted frame.
enum class UploadFrameKind : std::uint8_t { start = 16, data = 17, finish = 18 };

// A binary frame that does not follow the layout. It carries no code on purpose: the frame gets
// no reply and the upload is left as it is; the relay peer closes the phone's connection.
class UploadFrameError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One decrypted upload frame: kind, n (1 to 255), the request id's n bytes of UTF-8, then for a
// start frame a big-endian 16-bit length and exactly that many bytes of a JSON object, for a data
// frame the data up to the frame's end, for a finish frame nothing.
struct UploadFrame {
    UploadFrameKind kind = UploadFrameKind::finish;
    std::string requestId;
    // Start frames only.
    platform::json::object header;
    // Data frames only: the whole frame, whose data begins at `dataOffset`, kept as it came so
    // that the data travels on to the file and the digest without a copy.
    std::string bytes;
    std::size_t dataOffset = 0;

    // The data of a data frame; its length is checked by the store, not here.
    std::string_view data() const { return std::string_view(bytes).substr(dataOffset); }
};

// Reads `frame`, keeping a data frame's bytes. Throws UploadFrameError.
UploadFrame readUploadFrame(std::string frame);

} // namespace tolvane::extensions::uploads
