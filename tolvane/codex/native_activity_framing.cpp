#include "tolvane/codex/native_activity_framing.h"

#include "platform/json_pruned.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::codex {

namespace json = platform::json;

namespace {

constexpr std::size_t lengthBytes = 4;

std::uint32_t readLength(const QByteArray& buffer) {
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < lengthBytes; ++i)
        length |= static_cast<std::uint32_t>(static_cast<unsigned char>(buffer[qsizetype(i)]))
                  << (8 * i);
    return length;
}

} // namespace

QByteArray encodeActivityFrame(const json::object& message) {
    const std::string text = platform::dumpJson(message);
    const auto length = static_cast<std::uint32_t>(text.size());
    QByteArray frame;
    frame.reserve(qsizetype(lengthBytes + text.size()));
    for (std::size_t i = 0; i < lengthBytes; ++i)
        frame.append(static_cast<char>((length >> (8 * i)) & 0xff));
    frame.append(text.data(), qsizetype(text.size()));
    return frame;
}

ActivityFrameReader::ActivityFrameReader(ActivityFrameLimits limits)
    : m_limits(limits) {}

void ActivityFrameReader::clear() {
    m_buffer.clear();
}

void ActivityFrameReader::consume(QByteArrayView chunk,
                                  const std::function<void(json::object)>& onMessage,
                                  const std::function<void(json::object)>& onTooDeep) {
    // The buffer's bound (one frame and its prefix) is kept by the length check: whatever stays
    // after the complete frames are cut is part of one frame of an allowed length. Checking the
    // bound before cutting would refuse a read that ends a frame of the largest size and begins
    // the next.
    m_buffer.append(chunk);
    while (buffered() >= lengthBytes) {
        const std::size_t length = readLength(m_buffer);
        if (length == 0 || length > m_limits.maxFrameBytes)
            throw ActivityProtocolFault("pipe frame length out of range");
        if (buffered() < length + lengthBytes)
            break;
        const std::string_view text(m_buffer.constData() + lengthBytes, length);
        platform::PrunedJson read;
        try {
            read = platform::parseJsonPruned(
                text, {.maxBytes = m_limits.maxFrameBytes, .maxDepth = m_limits.maxDepth});
        } catch (const platform::JsonParseError& error) {
            throw ActivityProtocolFault(error.what());
        }
        m_buffer.remove(0, qsizetype(length + lengthBytes));
        if (!read.value.is_object())
            throw ActivityProtocolFault("pipe frame is not an object");
        if (!read.pruned)
            onMessage(std::move(read.value.as_object()));
        else if (onTooDeep)
            onTooDeep(std::move(read.value.as_object()));
        else
            throw ActivityProtocolFault("pipe frame nested too deep");
    }
}

} // namespace tolvane::codex
