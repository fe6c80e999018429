#pragma once

#include <QByteArray>

#include <cstdint>
#include <vector>

// Minimal executable headers for tests of the native-executable check: just enough bytes for
// each format's header rules, with every field the rules read open to change.
namespace testing_support::images {

struct PeImage {
    std::uint32_t peOffset = 64;
    std::uint16_t machine = 0x8664;
    std::uint16_t sections = 1;
    std::uint16_t optionalHeaderSize = 240;
    std::uint16_t characteristics = 0x0022; // executable image, large-address aware
    std::uint16_t magic = 0x020B;           // PE32+
    // The file is padded to this length when the headers are shorter; 0 means just the headers
    // with their section table.
    std::uint32_t length = 0;
};
QByteArray pe(const PeImage& image = {});

struct ElfImage {
    std::uint8_t elfClass = 2; // 64-bit
    std::uint8_t encoding = 1; // little-endian
    std::uint8_t identVersion = 1;
    std::uint16_t type = 3; // shared object (position-independent executable)
    std::uint32_t version = 1;
    std::uint16_t headerSize = 0; // 0: the right one for the class
    std::uint32_t length = 0;     // 0: just the header
};
QByteArray elf(const ElfImage& image = {});

struct MachOImage {
    bool is64 = true;
    bool littleEndian = true;
    std::uint32_t cpu = 0x0100000C; // ARM64
    std::uint32_t subtype = 0;
    std::uint32_t fileType = 2; // executable
    std::vector<std::uint32_t> commandSizes = {72, 16};
    // The declared total size of the commands; 0: the sum of `commandSizes`.
    std::uint32_t declaredCommandsSize = 0;
};
QByteArray machO(const MachOImage& image = {});

struct UniversalEntry {
    QByteArray slice;
    std::uint32_t cpu;
    std::uint32_t subtype;
    std::uint32_t alignment = 12;
    // Where the slice goes; 0: the next offset aligned after the previous slice.
    std::uint64_t offset = 0;
    // The slice length the entry declares; 0: the slice's own size.
    std::uint64_t declaredLength = 0;
};
// A universal file with its slices placed as the entries say.
QByteArray universal(const std::vector<UniversalEntry>& entries, bool is64 = false,
                     bool littleEndian = false);

} // namespace testing_support::images
