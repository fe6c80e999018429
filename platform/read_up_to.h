#pragma once

#include <QByteArray>

namespace platform {

// Reads up to `count` bytes by calling `readSome(into, most, done)` until it gives 0, the end of
// the file: `done` bytes are in already, and it gives how many of at most `most` it read into
// `into`, throwing on an error. Fewer than `count` bytes come back only when the file ended.
template <typename ReadSome> QByteArray readUpTo(qint64 count, ReadSome&& readSome) {
    QByteArray bytes(count, Qt::Uninitialized);
    qint64 filled = 0;
    while (filled < count) {
        const qint64 got = readSome(bytes.data() + filled, count - filled, filled);
        if (got == 0)
            break;
        filled += got;
    }
    bytes.truncate(filled);
    return bytes;
}

} // namespace platform
