/*
 * Decides whether a path leads to a native program by resolving it and testing the file's header,
 * without running it. Cheap refusals on the name come first, then the link-resolved file is opened
 * and one of three format tests reads it through a bounds-checked reader. The tests take sizes and
 * offsets from the file itself, so each value is checked against the file length or a fixed cap
 * before it leads to a further read. A universal Mach-O file is tested as a table of slices, each
 * of which must pass the thin test on its own.
 */
#include "tolvane/codex/native_executable.h"

#include <QByteArray>
#include <QStringList>
#include <QtGlobal>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace tolvane::codex {

namespace {

constexpr qsizetype kMaxPathLength = 32768;

bool isSeparator(QChar c) {
    return c == u'/' || c == u'\\';
}

// The last component's extension, lower-cased; both separators count so that the same rule holds
// for Windows paths on any host.
QString lowerExtension(const QString& path) {
    // Trailing separators are skipped first: `C:\bin\tool.CMD\` gives the name `tool.CMD` and the
    // extension `.cmd`. A name whose only dot comes first, such as `.bat`, has no extension.
    qsizetype end = path.size();
    while (end > 0 && isSeparator(path[end - 1]))
        --end;
    qsizetype start = end;
    while (start > 0 && !isSeparator(path[start - 1]))
        --start;
    const QString name = path.mid(start, end - start);
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot <= 0 ? QString() : name.mid(dot).toLower();
}

bool hasScriptExtension(const QString& path) {
    static const QStringList scripts = {
        QStringLiteral(".bat"), QStringLiteral(".cmd"),  QStringLiteral(".ps1"),
        QStringLiteral(".js"),  QStringLiteral(".mjs"),  QStringLiteral(".cjs"),
        QStringLiteral(".jsx"), QStringLiteral(".ts"),   QStringLiteral(".tsx"),
        QStringLiteral(".sh"),  QStringLiteral(".bash"), QStringLiteral(".zsh"),
        QStringLiteral(".py"),  QStringLiteral(".rb"),   QStringLiteral(".pl"),
        QStringLiteral(".jar")};
    return scripts.contains(lowerExtension(path));
}

// Every header test reads through this: a short read fails the test.
class Reader {
public:
    explicit Reader(platform::OpenFile& file)
        : m_file(file)
        , m_length(file.length()) {}

    quint64 length() const { return static_cast<quint64>(m_length); }

    std::optional<QByteArray> read(quint64 offset, qint64 count) {
        // Comparing before the cast keeps a huge offset from turning negative as a signed value. A
        // read that starts inside the file but runs past its end is caught by the size check
        // below.
        if (offset > static_cast<quint64>(m_length))
            return std::nullopt;
        QByteArray bytes = m_file.readAt(static_cast<qint64>(offset), count);
        if (bytes.size() < count)
            return std::nullopt;
        return bytes;
    }

private:
    platform::OpenFile& m_file;
    qint64 m_length;
};

quint8 byteAt(const QByteArray& bytes, qsizetype at) {
    // QByteArray holds plain `char`, which may be signed; without the cast a byte such as 0xCF
    // could widen to a negative number and spoil the shifts and ORs built on it.
    return static_cast<quint8>(bytes[at]);
}

quint16 le16(const QByteArray& b, qsizetype at) {
    return static_cast<quint16>(byteAt(b, at) | byteAt(b, at + 1) << 8);
}

quint32 le32(const QByteArray& b, qsizetype at) {
    // The upper half is widened to unsigned before the shift, since moving a set top bit into the
    // sign of an `int` would go wrong. Bytes 80 00 00 00 give 128.
    return static_cast<quint32>(le16(b, at)) | static_cast<quint32>(le16(b, at + 2)) << 16;
}

quint16 be16(const QByteArray& b, qsizetype at) {
    return static_cast<quint16>(byteAt(b, at) << 8 | byteAt(b, at + 1));
}

quint32 be32(const QByteArray& b, qsizetype at) {
    return static_cast<quint32>(be16(b, at)) << 16 | be16(b, at + 2);
}

// ---- PE ----

bool isAcceptedPeMachine(quint16 machine) {
    switch (machine) {
    case 0x014C: // x86
    case 0x8664: // x64
    case 0x01C0: // ARM
    case 0x01C4: // ARM Thumb-2
    case 0xAA64: // ARM64
    case 0xA641: // ARM64EC
    case 0xA64E: // ARM64X
        return true;
    default:
        return false;
    }
}

bool passesPeTest(Reader& reader) {
    const quint64 length = reader.length();
    // 88 is the 64-byte DOS header plus the 24 bytes of PE signature and file header. It also
    // keeps `length - 24` below from wrapping around.
    if (length < 88)
        return false;
    const auto dos = reader.read(0, 64);
    if (!dos || byteAt(*dos, 0) != 0x4D || byteAt(*dos, 1) != 0x5A)
        return false;
    const quint64 peOffset = le32(*dos, 60);
    if (peOffset < 64 || peOffset > 1048576 || peOffset > length - 24)
        return false;
    const auto header = reader.read(peOffset, 24);
    if (!header || header->left(4) != QByteArray("PE\0\0", 4))
        return false;
    const quint16 machine = le16(*header, 4);
    const quint16 sections = le16(*header, 6);
    const quint16 optionalSize = le16(*header, 20);
    const quint16 characteristics = le16(*header, 22);
    // An optional header of at least 2 bytes ensures that the magic read further down belongs to
    // it.
    if (!isAcceptedPeMachine(machine) || sections < 1 || sections > 96 || optionalSize < 2)
        return false;
    // 0x0002 marks an executable image and must be set; 0x2000 marks a DLL and must not be.
    if (!(characteristics & 0x0002) || (characteristics & 0x2000))
        return false;
    // The section table, 40 bytes per entry, must fit in the file. With the PE header at 128, an
    // optional header of 240 and 5 sections, the file needs 128 + 24 + 240 + 200 = 592 bytes.
    if (peOffset + 24 + optionalSize + 40ULL * sections > length)
        return false;
    const auto magicBytes = reader.read(peOffset + 24, 2);
    if (!magicBytes)
        return false;
    const quint16 magic = le16(*magicBytes, 0);
    // 0x010B is PE32 and 0x020B is PE32+; 96 and 112 are the sizes of their fixed fields, before
    // the data directories.
    return (magic == 0x010B && optionalSize >= 96) || (magic == 0x020B && optionalSize >= 112);
}

// ---- ELF ----

bool passesElfTest(Reader& reader) {
    if (reader.length() < 52)
        return false;
    const auto ident = reader.read(0, 16);
    // The literal is split because E is a hex digit: written in one piece, the escape would
    // swallow it.
    if (!ident || ident->left(4) != QByteArray("\x7F"
                                               "ELF",
                                               4))
        return false;
    const quint8 elfClass = byteAt(*ident, 4);
    const quint8 encoding = byteAt(*ident, 5);
    if ((elfClass != 1 && elfClass != 2) || (encoding != 1 && encoding != 2) ||
        byteAt(*ident, 6) != 1)
        return false;
    const qint64 headerLength = elfClass == 2 ? 64 : 52;
    if (reader.length() < static_cast<quint64>(headerLength))
        return false;
    const auto header = reader.read(0, headerLength);
    if (!header)
        return false;
    const bool little = encoding == 1;
    auto u16 = [&](qsizetype at) { return little ? le16(*header, at) : be16(*header, at); };
    auto u32 = [&](qsizetype at) { return little ? le32(*header, at) : be32(*header, at); };
    const quint16 type = u16(16);
    // The header-size field sits 12 bytes later in 64-bit files, because the three address-sized
    // fields before it are 4 bytes wider each.
    const quint16 headerSize = u16(elfClass == 2 ? 52 : 40);
    // Type 2 is a fixed-address executable; type 3 is the shared-object type, which
    // position-independent executables carry as well.
    return (type == 2 || type == 3) && u32(20) == 1 && headerSize == headerLength;
}

// ---- Mach-O ----

constexpr quint32 kCpuArch64 = 0x01000000;

bool isAcceptedMachCpu(quint32 cpu) {
    switch (cpu) {
    case 7:          // x86
    case 12:         // ARM
    case 18:         // PowerPC
    case 0x01000007: // x86-64
    case 0x0100000C: // ARM64
    case 0x01000012: // PowerPC 64
        return true;
    default:
        return false;
    }
}

// Fields in the byte order the magic gives.
struct Order {
    bool little;
    quint32 u32(const QByteArray& b, qsizetype at) const {
        return little ? le32(b, at) : be32(b, at);
    }
    quint64 u64(const QByteArray& b, qsizetype at) const {
        const quint64 first = u32(b, at);
        const quint64 second = u32(b, at + 4);
        return little ? (second << 32 | first) : (first << 32 | second);
    }
};

struct Slice {
    quint32 cpu;
    quint32 subtype;
    bool operator==(const Slice&) const = default;
};

// Tests one Mach-O image that starts at `offset` and may use `length` bytes, so the same code
// serves a whole file and a slice of a universal one. Gives the CPU pair from the image's own
// header for the caller to compare.
std::optional<Slice> thinTest(Reader& reader, quint64 offset, quint64 length) {
    if (length < 28)
        return std::nullopt;
    const auto header = reader.read(offset, 28);
    if (!header)
        return std::nullopt;
    bool is64;
    Order order{};
    // The magic is read as big-endian whatever the file's order, so the constant it matches
    // reveals that order. Bytes CF FA ED FE match 0xCFFAEDFE: 64-bit, little-endian.
    switch (be32(*header, 0)) {
    case 0xFEEDFACE:
        is64 = false, order.little = false;
        break;
    case 0xFEEDFACF:
        is64 = true, order.little = false;
        break;
    case 0xCEFAEDFE:
        is64 = false, order.little = true;
        break;
    case 0xCFFAEDFE:
        is64 = true, order.little = true;
        break;
    default:
        return std::nullopt;
    }
    const quint64 headerLength = is64 ? 32 : 28;
    if (length < headerLength)
        return std::nullopt;
    const quint32 cpu = order.u32(*header, 4);
    // The 64-bit flag in the CPU type must agree with the magic: 0x0100000C needs a 64-bit header,
    // 12 a 32-bit one.
    if (!isAcceptedMachCpu(cpu) || ((cpu & kCpuArch64) != 0) != is64)
        return std::nullopt;
    // File type 2 is a main executable; libraries, bundles and object files carry other values.
    if (order.u32(*header, 12) != 2)
        return std::nullopt;
    const quint64 commands = order.u32(*header, 16);
    const quint64 commandsSize = order.u32(*header, 20);
    if (commands > 4096 || commandsSize > 1048576 || commandsSize < 8 * commands ||
        headerLength + commandsSize > length)
        return std::nullopt;
    const quint64 end = offset + headerLength + commandsSize;
    quint64 at = offset + headerLength;
    // The commands must fill their area exactly. For a 64-bit image at offset 0 with two commands
    // of 72 and 24 bytes and a declared size of 96, `at` goes from 32 to 104 to 128, which equals
    // `end`.
    for (quint64 i = 0; i < commands; ++i) {
        const auto command = reader.read(at, 8);
        if (!command)
            return std::nullopt;
        const quint32 size = order.u32(*command, 4);
        if (size < 8 || size % 4 != 0 || at + size > end)
            return std::nullopt;
        at += size;
    }
    if (at != end)
        return std::nullopt;
    return Slice{cpu, order.u32(*header, 8)};
}

bool universalTest(Reader& reader, const QByteArray& start, bool is64, Order order) {
    const quint64 entries = order.u32(start, 4);
    if (entries < 1 || entries > 64)
        return false;
    const quint64 entryLength = is64 ? 32 : 20;
    // Slices may not begin inside the table: two 32-bit entries end at 8 + 2 * 20 = 48.
    const quint64 tableEnd = 8 + entries * entryLength;
    if (reader.length() < tableEnd)
        return false;
    std::vector<Slice> seen;
    std::vector<std::pair<quint64, quint64>> ranges;
    for (quint64 i = 0; i < entries; ++i) {
        const auto entry = reader.read(8 + i * entryLength, static_cast<qint64>(entryLength));
        if (!entry)
            return false;
        const Slice slice{order.u32(*entry, 0), order.u32(*entry, 4)};
        const quint64 offset = is64 ? order.u64(*entry, 8) : order.u32(*entry, 8);
        const quint64 size = is64 ? order.u64(*entry, 16) : order.u32(*entry, 12);
        const quint32 alignment = order.u32(*entry, is64 ? 24 : 16);
        if (!isAcceptedMachCpu(slice.cpu) ||
            std::find(seen.begin(), seen.end(), slice) != seen.end())
            return false;
        // The size is compared with the file length first, so the subtraction cannot wrap around,
        // and neither can the range sums below.
        if (offset < tableEnd || size < 28 || size > reader.length() ||
            offset > reader.length() - size)
            return false;
        // The alignment is an exponent: 14 asks for an offset divisible by 16384. The cap of 30
        // also keeps the shift within range.
        if (alignment > 30 || offset % (quint64(1) << alignment) != 0)
            return false;
        if (is64 && order.u32(*entry, 28) != 0)
            return false;
        for (const auto& [otherOffset, otherSize] : ranges) {
            // Ranges exclude their end, so a slice from 16384 up to 65536 and another starting at
            // 65536 do not overlap.
            if (offset < otherOffset + otherSize && otherOffset < offset + size)
                return false;
        }
        // An empty result compares unequal to any slice, so this refuses both a bad image and one
        // whose own header names another CPU than its table entry.
        if (thinTest(reader, offset, size) != slice)
            return false;
        seen.push_back(slice);
        ranges.emplace_back(offset, size);
    }
    return true;
}

bool passesMachOTest(Reader& reader) {
    if (reader.length() < 8)
        return false;
    const auto start = reader.read(0, 8);
    if (!start)
        return false;
    switch (be32(*start, 0)) {
    case 0xFEEDFACE:
    case 0xFEEDFACF:
    case 0xCEFAEDFE:
    case 0xCFFAEDFE:
        return thinTest(reader, 0, reader.length()).has_value();
    // Java class files begin with 0xCAFEBABE too, and a class version such as 52 would pass as an
    // entry count, so the checks on the entries must decide.
    case 0xCAFEBABE:
        return universalTest(reader, *start, false, Order{false});
    case 0xCAFEBABF:
        return universalTest(reader, *start, true, Order{false});
    case 0xBEBAFECA:
        return universalTest(reader, *start, false, Order{true});
    case 0xBFBAFECA:
        return universalTest(reader, *start, true, Order{true});
    default:
        return false;
    }
}

} // namespace

std::optional<QString> nativeExecutablePath(const QString& path, ExecutablePlatform platform,
                                            const platform::FileSystem& fileSystem) {
    if (path.isEmpty() || path.size() > kMaxPathLength || hasScriptExtension(path))
        return std::nullopt;
    try {
        const QString resolved = fileSystem.canonicalPath(path);
        // The name is tested again after resolving, because a link without an extension may lead
        // to a script. The resolved path is also the one tested, opened and returned.
        if (hasScriptExtension(resolved) ||
            fileSystem.targetType(resolved) != platform::EntryType::file)
            return std::nullopt;
        const std::unique_ptr<platform::OpenFile> file = fileSystem.openForReading(resolved);
        Reader reader(*file);
        bool passes = false;
        switch (platform) {
        case ExecutablePlatform::Windows:
            passes = passesPeTest(reader);
            break;
        case ExecutablePlatform::MacOs:
            passes = passesMachOTest(reader);
            break;
        case ExecutablePlatform::Linux:
            passes = passesElfTest(reader);
            break;
        }
        if (passes)
            return resolved;
        return std::nullopt;
    } catch (const platform::FileSystemError&) {
        return std::nullopt;
    }
}

} // namespace tolvane::codex
