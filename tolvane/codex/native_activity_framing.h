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
    // Deepest nesting read as it is; Codex's states stay far below it. A message nested deeper
    // is read with its deepest containers as null.
    std::size_t maxDepth = 256;
};

// `message` as one frame: its UTF-8 JSON text behind a 4-byte little-endian byte count.
QByteArray encodeActivityFrame(const platform::json::object& message);

// Cuts the pipe's byte stream into messages. Between calls it holds at most one incomplete frame
// and its prefix. A fault leaves the reader unusable; the connection it served is to be dropped.
class ActivityFrameReader {
public:
    explicit ActivityFrameReader(ActivityFrameLimits limits = {});

    // Appends `chunk` and hands each message it completes to `onMessage`, in order, as soon as
    // it is cut; a message nested past the depth goes to `onTooDeep` instead, and without one it
    // is a fault. Throws ActivityProtocolFault, and whatever the handlers throw.
    void consume(QByteArrayView chunk, const std::function<void(platform::json::object)>& onMessage,
                 const std::function<void(platform::json::object)>& onTooDeep = {});

    void clear();
    std::size_t buffered() const { return static_cast<std::size_t>(m_buffer.size()); }

private:
    ActivityFrameLimits m_limits;
    QByteArray m_buffer;
};

} // namespace tolvane::codex
