/*
 * Takes a Windows PE image held in memory, collects its numbered resources, and interprets two
 * kinds of them: icon groups and application manifests. `readResources` first has `layoutOf` find
 * the sections and the resource directory, then walks the directory levels of type, id and
 * language and copies each resource into a map. `iconGroup` works from that map alone, while
 * `readManifest` takes the bytes of one manifest. Image and icon data are read through
 * `ImageView`, so an offset outside the bytes ends in MalformedImage.
 */
#include "testing/pe_resources/pe_resources.h"

#include <QFile>
#include <QXmlStreamReader>

#include <cstring>

namespace testing_pe {

namespace {

// The top bit of an entry's target tells a subdirectory from data; the other 31 bits are an offset
// from the start of the resources.
constexpr std::uint32_t subdirectoryFlag = 0x8000'0000;
constexpr int resourceDirectoryIndex = 2;

// Little-endian reads that refuse to run past the image.
class ImageView {
public:
    // Keeps a reference to `bytes`, so the array has to outlive the view.
    explicit ImageView(const QByteArray& bytes)
        : m_bytes(bytes)
        , m_data(QByteArrayView(bytes)) {}

    template <typename T> T at(std::uint64_t offset) const {
        // Tested by subtraction because `offset + sizeof(T)` could wrap round. In 10 bytes a
        // four-byte read at 6 passes, since 4 > 4 is false, and one at 7 throws.
        if (offset > std::uint64_t(m_bytes.size()) ||
            sizeof(T) > std::uint64_t(m_bytes.size()) - offset)
            throw MalformedImage("a read past the end of the image");
        T value;
        // Copied rather than cast, since a field may lie at an address that does not suit its
        // type.
        std::memcpy(&value, m_data.sliced(qsizetype(offset), sizeof(T)).data(), sizeof(T));
        return value;
    }
    QByteArray slice(std::uint64_t offset, std::uint64_t size) const {
        if (offset > std::uint64_t(m_bytes.size()) || size > std::uint64_t(m_bytes.size()) - offset)
            throw MalformedImage("data past the end of the image");
        return m_bytes.mid(qsizetype(offset), qsizetype(size));
    }

private:
    const QByteArray& m_bytes;
    const QByteArrayView m_data;
};

struct Section {
    std::uint32_t virtualAddress;
    std::uint32_t virtualSize;
    std::uint32_t rawSize;
    std::uint32_t rawOffset;
};

struct Layout {
    std::vector<Section> sections;
    std::uint32_t resourceRva = 0;
    std::uint32_t resourceSize = 0;

    // Turns an address in the loaded image into an offset in the file. With a section at address
    // 0x1000 whose data starts at file offset 0x400, 0x1010 becomes 0x410. The first section that
    // contains the address wins.
    std::uint64_t offsetOf(std::uint32_t rva) const {
        for (const Section& section : sections) {
            const std::uint32_t extent = std::max(section.virtualSize, section.rawSize);
            if (rva >= section.virtualAddress && rva - section.virtualAddress < extent)
                return std::uint64_t(section.rawOffset) + (rva - section.virtualAddress);
        }
        throw MalformedImage("an address outside every section");
    }
};

// Follows the chain of headers: the value at 0x3C leads to the PE signature, the 20-byte COFF
// header comes right after it, then the optional header, then the section table.
Layout layoutOf(const ImageView& image) {
    if (image.at<std::uint16_t>(0) != 0x5A4D)
        throw MalformedImage("no MZ header");
    const std::uint32_t pe = image.at<std::uint32_t>(0x3C);
    if (image.at<std::uint32_t>(pe) != 0x0000'4550)
        throw MalformedImage("no PE signature");
    const std::uint64_t coff = pe + 4;
    const std::uint16_t sectionCount = image.at<std::uint16_t>(coff + 2);
    const std::uint16_t optionalSize = image.at<std::uint16_t>(coff + 16);
    const std::uint64_t optional = coff + 20;
    const std::uint16_t magic = image.at<std::uint16_t>(optional);
    if (magic != 0x10B && magic != 0x20B)
        throw MalformedImage("an unknown optional header");
    // The 64-bit format (0x20B) has wider fields, so its directories start at 112 instead of 96.
    // The directory count is the four bytes just before them in both formats.
    const std::uint64_t directories = optional + (magic == 0x20B ? 112 : 96);
    const std::uint32_t directoryCount = image.at<std::uint32_t>(directories - 4);
    Layout layout;
    // An image may declare fewer directories than this index needs; address and size then stay 0,
    // which `readResources` takes as having no resources.
    if (directoryCount > resourceDirectoryIndex) {
        layout.resourceRva = image.at<std::uint32_t>(directories + 8 * resourceDirectoryIndex);
        layout.resourceSize = image.at<std::uint32_t>(directories + 8 * resourceDirectoryIndex + 4);
    }
    // The declared size of the optional header places the section table, because that header
    // varies in length.
    const std::uint64_t table = optional + optionalSize;
    for (std::uint16_t index = 0; index < sectionCount; ++index) {
        const std::uint64_t header = table + 40ull * index;
        layout.sections.push_back({.virtualAddress = image.at<std::uint32_t>(header + 12),
                                   .virtualSize = image.at<std::uint32_t>(header + 8),
                                   .rawSize = image.at<std::uint32_t>(header + 16),
                                   .rawOffset = image.at<std::uint32_t>(header + 20)});
    }
    return layout;
}

struct Entry {
    std::uint32_t name;
    std::uint32_t target;
};

// The entries of the directory at `offset` within the resources whose names are numbers.
std::vector<Entry> numberedEntries(const ImageView& image, std::uint64_t base,
                                   std::uint32_t offset) {
    const std::uint64_t directory = base + offset;
    const std::uint16_t named = image.at<std::uint16_t>(directory + 12);
    const std::uint16_t numbered = image.at<std::uint16_t>(directory + 14);
    std::vector<Entry> entries;
    // Named entries come first in the table and are stepped over. With 2 named and 3 numbered
    // entries the loop reads indexes 2 to 4, the first of them at directory + 32.
    for (unsigned index = named; index < unsigned(named) + numbered; ++index) {
        const std::uint64_t entry = directory + 16 + 8ull * index;
        entries.push_back({image.at<std::uint32_t>(entry), image.at<std::uint32_t>(entry + 4)});
    }
    return entries;
}

// Gives the offset without the flag bit, so 0x80000030 becomes 0x30. A target without the flag is
// refused, as the levels of type and id must lead to another directory.
std::uint32_t subdirectory(const Entry& entry) {
    if (!(entry.target & subdirectoryFlag))
        throw MalformedImage("data where a directory belongs");
    return entry.target & ~subdirectoryFlag;
}

} // namespace

Resources readResources(const QByteArray& bytes) {
    const ImageView image(bytes);
    const Layout layout = layoutOf(image);
    Resources resources;
    if (layout.resourceRva == 0 || layout.resourceSize == 0)
        return resources;
    // Directory offsets count from this base, not from the start of the file.
    const std::uint64_t base = layout.offsetOf(layout.resourceRva);
    for (const Entry& type : numberedEntries(image, base, 0)) {
        for (const Entry& id : numberedEntries(image, base, subdirectory(type))) {
            const std::vector<Entry> languages = numberedEntries(image, base, subdirectory(id));
            if (languages.empty() || (languages.front().target & subdirectoryFlag))
                throw MalformedImage("a resource without data");
            const std::uint64_t data = base + languages.front().target;
            // Unlike the directory offsets, this is an address in the loaded image, so it has to
            // go through `offsetOf`.
            const std::uint32_t rva = image.at<std::uint32_t>(data);
            const std::uint32_t size = image.at<std::uint32_t>(data + 4);
            // Type and id are cut to 16 bits for the key; if a pair occurs twice, the later data
            // replaces the earlier.
            resources[{std::uint16_t(type.name), std::uint16_t(id.name)}] =
                image.slice(layout.offsetOf(rva), size);
        }
    }
    return resources;
}

Resources readResourcesOf(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw MalformedImage("cannot read " + path.toStdString());
    return readResources(file.readAll());
}

// An absent group gives an empty optional, but a group that names an absent image throws: the
// first is an answer, the second a broken file.
std::optional<std::vector<IconImage>> iconGroup(const Resources& resources, std::uint16_t id) {
    const auto group = resources.find({resource_types::groupIcon, id});
    if (group == resources.end())
        return std::nullopt;
    const ImageView view(group->second);
    if (view.at<std::uint16_t>(2) != 1)
        throw MalformedImage("a group that is not of icons");
    const std::uint16_t count = view.at<std::uint16_t>(4);
    std::vector<IconImage> images;
    for (std::uint16_t index = 0; index < count; ++index) {
        // 14 bytes each: width, height, colours, reserved, planes, bits, size, image id.
        const std::uint64_t entry = 6 + 14ull * index;
        const std::uint16_t imageId = view.at<std::uint16_t>(entry + 12);
        const auto found = resources.find({resource_types::icon, imageId});
        if (found == resources.end())
            throw MalformedImage("a group names an icon image that is missing");
        const QByteArray& data = found->second;
        const ImageView pixels(data);
        // The declared values come from the group's entry and the others from the image data, so
        // that a caller can compare them.
        IconImage image{.declaredSize = view.at<std::uint8_t>(entry),
                        .declaredBits = view.at<std::uint16_t>(entry + 6)};
        if (data.startsWith("\x89PNG\r\n\x1a\n")) {
            // The header chunk comes first: big-endian width and height, depth and colour type.
            auto bigEndian = [&](std::uint64_t offset) {
                const auto bytes = pixels.slice(offset, 4);
                return (std::uint8_t(bytes[0]) << 24) | (std::uint8_t(bytes[1]) << 16) |
                       (std::uint8_t(bytes[2]) << 8) | std::uint8_t(bytes[3]);
            };
            // The offsets below hold only if this chunk follows the 8-byte signature and the
            // 4-byte chunk length.
            if (pixels.slice(12, 4) != "IHDR")
                throw MalformedImage("a PNG icon without its header first");
            image.png = true;
            image.width = int(bigEndian(16));
            image.height = int(bigEndian(20));
            const int depth = pixels.at<std::uint8_t>(24);
            const int colour = pixels.at<std::uint8_t>(25);
            // Colour type 6 is RGBA.
            image.bitsPerPixel = colour == 6 ? depth * 4 : depth;
        } else {
            // For a bitmap of 32 by 32 the header holds width 32 and height 64, which is halved
            // below.
            image.width = pixels.at<std::int32_t>(4);
            // A bitmap's height counts its mask too.
            image.height = pixels.at<std::int32_t>(8) / 2;
            image.bitsPerPixel = pixels.at<std::uint16_t>(14);
        }
        images.push_back(image);
    }
    return images;
}

// Elements are matched by local name wherever they stand. A repeated level or awareness element
// replaces the earlier value, `supportedOS` ids add up, and what the manifest does not mention
// stays empty.
ManifestRequests readManifest(const QByteArray& manifest) {
    ManifestRequests requests;
    QXmlStreamReader reader(manifest);
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        const auto name = reader.name();
        if (name == QStringLiteral("requestedExecutionLevel")) {
            requests.executionLevel = reader.attributes().value(QStringLiteral("level")).toString();
            requests.uiAccess = reader.attributes().value(QStringLiteral("uiAccess")).toString();
        } else if (name == QStringLiteral("dpiAwareness")) {
            // This also moves the reader on to the closing tag, and a child element inside the
            // text counts as an error.
            requests.dpiAwareness = reader.readElementText().trimmed();
        } else if (name == QStringLiteral("supportedOS")) {
            requests.supportedOs.append(reader.attributes().value(QStringLiteral("Id")).toString());
        }
    }
    // A parse error ends the loop just as the end of the document does, so the two are told apart
    // here.
    if (reader.hasError())
        throw MalformedImage("a manifest that is not XML: " + reader.errorString().toStdString());
    return requests;
}

} // namespace testing_pe
