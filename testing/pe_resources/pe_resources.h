#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace testing_pe {

struct MalformedImage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace resource_types {
constexpr std::uint16_t icon = 3;
constexpr std::uint16_t version = 16;
constexpr std::uint16_t groupIcon = 14;
constexpr std::uint16_t manifest = 24;
} // namespace resource_types

// The resources of a PE image that have numeric types and ids, by (type, id), each in its first
// language. Throws MalformedImage when the file is not a PE image or its resources run outside
// it; an image without resources has none.
using Resources = std::map<std::pair<std::uint16_t, std::uint16_t>, QByteArray>;
Resources readResources(const QByteArray& image);
Resources readResourcesOf(const QString& path);

// One image of an icon group, as its own data describes it (not as the group claims).
struct IconImage {
    int width = 0;
    int height = 0;
    int bitsPerPixel = 0;
    bool png = false;
    // What the group's entry claims: its size (0 for 256) and depth.
    int declaredSize = 0;
    int declaredBits = 0;
};
// The images of icon group `id`; none when there is no such group. Throws MalformedImage when
// the group or an image it names is missing or cut short.
std::optional<std::vector<IconImage>> iconGroup(const Resources& resources, std::uint16_t id);

// What an application manifest asks for.
struct ManifestRequests {
    QString executionLevel;
    QString uiAccess;
    QString dpiAwareness;
    QStringList supportedOs;
};
// Throws MalformedImage when the manifest is not well-formed XML.
ManifestRequests readManifest(const QByteArray& manifest);

} // namespace testing_pe
