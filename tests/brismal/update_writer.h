#pragma once

#include "platform/hashes.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>

namespace brismal_tests {

// What the update writer (update_writer.cpp) downloads: release 2.2.0 of build
// `updateWriterBuild(generation)`, whose archive of `size` bytes only that generation has.
inline std::int64_t updateWriterBuild(std::int64_t generation) {
    return 2026120100 + generation;
}

inline QByteArray updateWriterArchive(std::int64_t generation, qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    std::uint32_t state = static_cast<std::uint32_t>(generation) * 2654435761u + 1;
    for (qsizetype i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

inline QString updateWriterArchiveName(std::int64_t generation) {
    return QStringLiteral("Pelvaro-windows-2.2.0-%1.zip").arg(updateWriterBuild(generation));
}

// The version the writer runs: every release it downloads is newer.
inline constexpr const char* updateWriterRunning = "2.1.0+2026100904";

// The archive's size in a "--full-disk" writer, and the size of its tmpfs.
inline constexpr qsizetype fullDiskArchiveBytes = 96 * 1024;
inline constexpr std::size_t updatesFullDiskBytes = 512 * 1024;

} // namespace brismal_tests
