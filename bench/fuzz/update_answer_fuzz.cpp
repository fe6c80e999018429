// An update service's answer from outside: the bytes of an HTTP/1.1 answer read as an update
// transfer reads them off its connection, never more at a time than it makes room for, the body
// taken a piece at a time, and perhaps ended by the server. The first byte picks the piece and
// whether the server ends the connection, the second the body limit.
#include "brismal/updates/update_client_transfer.h"
#include "platform/http_answer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const bool ends = (data[0] & 1) != 0;
    const qint64 piece = 1 + qint64(data[0] >> 1) * 37;
    const qint64 maxBody = qint64(data[1]) * 97;
    const QByteArrayView stream(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));
    platform::HttpAnswerReader reader(brismal::updateAnswerRules(maxBody));
    qsizetype at = 0;
    qint64 taken = 0;
    try {
        for (;;) {
            const qint64 room = brismal::updateReadRoom(reader, piece);
            if (room > 0 && at < stream.size()) {
                const qsizetype read = qsizetype(std::min<qint64>(room, stream.size() - at));
                reader.consume(stream.sliced(at, read));
                at += read;
            } else if (reader.bodyHeld() > 0) {
                taken += reader.takeBody(piece).size();
            } else {
                break;
            }
            // What waits is less than two pieces of body and an unfinished head or size line.
            if (reader.bodyHeld() >= 2 * piece ||
                reader.pendingBytes() > brismal::UpdateTransfer::maxHeadBytes + 3)
                std::abort();
        }
        if (ends)
            reader.end();
    } catch (const platform::HttpAnswerError&) {
        return 0;
    }
    taken += reader.takeBody().size();
    // Never more than the limit, nor more than arrived; a whole body is its declared length.
    if (taken > maxBody || taken > at)
        std::abort();
    const auto& head = reader.head();
    if (reader.done() && !reader.overLimit() && head && head->contentLength &&
        head->status != 204 && head->status != 304 && taken != *head->contentLength)
        std::abort();
    return 0;
}
