/*
 * Builds small executable headers in memory for PE, ELF and Mach-O, including multi-architecture
 * files. Each builder starts from a zeroed header, writes fields at fixed offsets through Writer
 * in the chosen byte order, and pads the rest with zeros. Several description fields override a
 * computed value when nonzero, which lets a test produce headers that disagree with their
 * contents.
 */
#include "testing/fake_file_system/executable_images.h"

#include <algorithm>

namespace testing_support::images {

namespace {

class Writer {
public:
    // Keeps a reference to the array itself, so a builder may resize it between writes; the array
    // must outlive the writer.
    Writer(QByteArray& bytes, bool little)
        : m_bytes(bytes)
        , m_little(little) {}

    // Grows the array as needed, then writes the low `width` bytes of the value. For 0x1234 in 2
    // bytes, little-endian shifts by 0 then 8 and stores 34 12, while big-endian shifts by 8 then
    // 0 and stores 12 34.
    void put(std::uint64_t at, std::uint64_t value, int width) {
        if (m_bytes.size() < static_cast<qsizetype>(at + width))
            m_bytes.resize(static_cast<qsizetype>(at + width), '\0');
        for (int i = 0; i < width; ++i) {
            const int shift = 8 * (m_little ? i : width - 1 - i);
            m_bytes[static_cast<qsizetype>(at + i)] = static_cast<char>((value >> shift) & 0xFF);
        }
    }
    void u16(std::uint64_t at, std::uint64_t value) { put(at, value, 2); }
    void u32(std::uint64_t at, std::uint64_t value) { put(at, value, 4); }
    void u64(std::uint64_t at, std::uint64_t value) { put(at, value, 8); }

private:
    QByteArray& m_bytes;
    bool m_little;
};

void padTo(QByteArray& bytes, std::uint64_t length) {
    if (bytes.size() < static_cast<qsizetype>(length))
        bytes.resize(static_cast<qsizetype>(length), '\0');
}

} // namespace

QByteArray pe(const PeImage& image) {
    QByteArray bytes(64, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    Writer w(bytes, true);
    w.u32(60, image.peOffset);
    const std::uint64_t at = image.peOffset;
    // Covers the 4-byte signature and the 20-byte file header after it, so the signature has bytes
    // to replace even when peOffset lies beyond the first 64.
    padTo(bytes, at + 24);
    bytes.replace(static_cast<qsizetype>(at), 4, QByteArray("PE\0\0", 4));
    w.u16(at + 4, image.machine);
    w.u16(at + 6, image.sections);
    w.u16(at + 20, image.optionalHeaderSize);
    w.u16(at + 22, image.characteristics);
    w.u16(at + 24, image.magic);
    padTo(bytes, at + 24 + image.optionalHeaderSize + 40ULL * image.sections);
    // Must come last: it cuts the image short or extends it, and a later write could grow a
    // truncated image again. Zero keeps the natural length. The ELF builder ends the same way.
    if (image.length)
        bytes.resize(image.length, '\0');
    return bytes;
}

QByteArray elf(const ElfImage& image) {
    // Any class other than 1 gets the 64-bit layout, so an invalid class byte still comes with a
    // full header.
    const std::uint16_t headerLength = image.elfClass == 1 ? 52 : 64;
    QByteArray bytes(headerLength, '\0');
    bytes[0] = '\x7F';
    bytes[1] = 'E';
    bytes[2] = 'L';
    bytes[3] = 'F';
    bytes[4] = static_cast<char>(image.elfClass);
    bytes[5] = static_cast<char>(image.encoding);
    bytes[6] = static_cast<char>(image.identVersion);
    // Only encoding 2 selects big-endian; an invalid encoding is stored as given and the fields
    // are written little-endian.
    Writer w(bytes, image.encoding != 2);
    w.u16(16, image.type);
    w.u16(18, 0x3E);
    w.u32(20, image.version);
    // The header size field sits further on in the 64-bit layout, where the address and offset
    // fields before it are wider.
    w.u16(image.elfClass == 1 ? 40 : 52, image.headerSize ? image.headerSize : headerLength);
    if (image.length)
        bytes.resize(image.length, '\0');
    return bytes;
}

QByteArray machO(const MachOImage& image) {
    const std::uint64_t headerLength = image.is64 ? 32 : 28;
    QByteArray bytes(static_cast<qsizetype>(headerLength), '\0');
    // The magic is written in the file's own order, so its big-endian reading tells the order.
    Writer w(bytes, image.littleEndian);
    w.u32(0, image.is64 ? 0xFEEDFACF : 0xFEEDFACE);
    w.u32(4, image.cpu);
    w.u32(8, image.subtype);
    w.u32(12, image.fileType);
    w.u32(16, image.commandSizes.size());
    std::uint64_t total = 0;
    // Lays the commands end to end after the header, writing just the two leading fields of each.
    // With a 64-bit header and sizes 24 and 16, they start at 32 and 56, total is 40 and the image
    // is 72 bytes long.
    for (std::uint32_t size : image.commandSizes) {
        w.u32(headerLength + total, 0x19);
        w.u32(headerLength + total + 4, size);
        total += size;
    }
    w.u32(20, image.declaredCommandsSize ? image.declaredCommandsSize : total);
    // Pads to the larger of the two sizes, so an overstated size is still backed by zero bytes and
    // an understated one doesn't cut off the commands.
    padTo(bytes, headerLength + std::max<std::uint64_t>(total, image.declaredCommandsSize));
    return bytes;
}

QByteArray universal(const std::vector<UniversalEntry>& entries, bool is64, bool littleEndian) {
    const std::uint64_t entryLength = is64 ? 32 : 20;
    QByteArray bytes(static_cast<qsizetype>(8 + entries.size() * entryLength), '\0');
    Writer w(bytes, littleEndian);
    w.u32(0, is64 ? 0xCAFEBABF : 0xCAFEBABE);
    w.u32(4, entries.size());
    std::uint64_t next = bytes.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const UniversalEntry& entry = entries[i];
        // The alignment is an exponent of two. It is capped for this calculation to keep the shift
        // in range, but the table below stores the value as given.
        const std::uint64_t align = std::uint64_t(1)
                                    << std::min<std::uint32_t>(entry.alignment, 30);
        // Rounds up to the next multiple of align. Two entries in the 32-bit form end at 8 + 2 *
        // 20 = 48, so an alignment of 12 puts the first slice at 4096; if that is 100 bytes long,
        // the next goes to 8192. An explicit offset is used unrounded and may overlap earlier
        // data.
        std::uint64_t offset = entry.offset ? entry.offset : (next + align - 1) / align * align;
        const std::uint64_t at = 8 + i * entryLength;
        const std::uint64_t length =
            entry.declaredLength ? entry.declaredLength : std::uint64_t(entry.slice.size());
        w.u32(at, entry.cpu);
        w.u32(at + 4, entry.subtype);
        // The wide entry uses 28 of its 32 bytes here; the last four stay zero from the initial
        // fill.
        if (is64) {
            w.u64(at + 8, offset);
            w.u64(at + 16, length);
            w.u32(at + 24, entry.alignment);
        } else {
            w.u32(at + 8, offset);
            w.u32(at + 12, length);
            w.u32(at + 16, entry.alignment);
        }
        // The padding must precede the replace, which needs the offset to lie within the array. It
        // also backs a declared length larger than the slice with zeros.
        padTo(bytes, offset + length);
        bytes.replace(static_cast<qsizetype>(offset), entry.slice.size(), entry.slice);
        // The maximum keeps an entry with an explicit low offset from pulling later automatic
        // offsets back over slices already placed.
        next = std::max<std::uint64_t>(next, offset + length);
    }
    return bytes;
}

} // namespace testing_support::images
