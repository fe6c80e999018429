#pragma once

#include "platform/json.h"

#include <QByteArray>

#include <cstddef>
#include <functional>
#include <stdexcept>

namespace tolvane::codex {

// A frame the pipe's peer should never have sent: a bad length, text that is not UTF-8 or JSON,
// or a value that is not an object.
class ActivityProtocolFault : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ActivityFrameLimits {
    // Largest frame body; its 4-byte length prefix comes on top.
    std::size_t maxFrameBytes = 33'554'432;
};

// `message` as one frame: its UTF-8 JSON text behind a 4-byte little-endian byte count.
QByteArray encodeActivityFrame(const platform::json::object& message);

// Cuts the pipe's byte stream into messages. Between calls it holds at most one incomplete frame
// and its prefix. A fault leaves the reader unusable; the connection it served is to be dropped.
class ActivityFrameReader {
public:
    explicit ActivityFrameReader(ActivityFrameLimits limits = {});

    // Appends `chunk` and hands each message it completes to `onMessage`, in order, as soon as
    // it is cut. Throws ActivityProtocolFault, and whatever `onMessage` throws.
    void consume(QByteArrayView chunk,
                 const std::function<void(platform::json::object)>& onMessage);

    void clear();
    std::size_t buffered() const { return static_cast<std::size_t>(m_buffer.size()); }

private:
    ActivityFrameLimits m_limits;
    QByteArray m_buffer;
};

} // namespace tolvane::codex
