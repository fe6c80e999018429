#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <string>

namespace upload_test {

// The bytes of the upload writer's (upload_writer.cpp) image of generation `generation`: a PNG
// signature, then bytes only that generation has.
inline QByteArray writerImage(std::int64_t generation, qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    const char signature[] = {char(137), 'P', 'N', 'G', 13, 10, 26, 10};
    std::uint32_t state = static_cast<std::uint32_t>(generation) * 2246822519u + 7;
    for (qsizetype i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = i < qsizetype(sizeof signature) ? signature[i] : static_cast<char>(state >> 24);
    }
    return bytes;
}

inline constexpr const char* writerClient = "client-1";
inline constexpr qsizetype writerFrameBytes = 16 * 1024;

// The image's size in a "--full-disk" writer, and the size of its tmpfs.
inline constexpr qsizetype fullDiskImageBytes = 96 * 1024;
inline constexpr std::size_t fullDiskBytes = 512 * 1024;

} // namespace upload_test
