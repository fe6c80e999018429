#pragma once

#include <cstddef>
#include <string>

namespace brismal_tests {

// What the secure store writer (secure_store_writer.cpp) stores, so that a reader can tell a
// whole value of one generation from anything else.
inline constexpr const char* writerKey = "bulk";

// The size of the tmpfs a "--full-disk" writer stores into.
inline constexpr std::size_t fullDiskBytes = 256 * 1024;

inline std::string writerFill(long long generation, std::size_t size) {
    const std::string unit = std::to_string(generation) + ';';
    std::string fill;
    fill.reserve(size + unit.size());
    while (fill.size() < size)
        fill += unit;
    fill.resize(size);
    return fill;
}

} // namespace brismal_tests
