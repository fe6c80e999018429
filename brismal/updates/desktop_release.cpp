/*
 * Turns an update manifest into a DesktopRelease and ranks that release against the running
 * program. parse settles the platform first and then takes the fields one by one; its helpers
 * throw at the first broken rule, so a caller never receives a half-checked release. The archive
 * address is examined as written text, as a parsed URL and then segment by segment. newerThan
 * compares the version parts as numbers and turns to the build only when they are equal.
 */
#include "brismal/updates/desktop_release.h"

#include "marquell/service_constants.h"
#include "platform/json.h"
#include "platform/text.h"

#include <QStringList>

#include <charconv>
#include <limits>
#include <optional>
#include <vector>

namespace brismal {
namespace json = boost::json;
namespace {

constexpr std::int64_t maxVersionCode = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t maxArchiveBytes = 1'073'741'824;
// Counted in UTF-16 units, so a character outside the basic plane, such as most emoji, takes two
// of the 500.
constexpr std::size_t maxNotesUnits = 500;

[[noreturn]] void invalidPlatform() {
    throw UpdateFormatError("Invalid release platform");
}
[[noreturn]] void invalidMetadata() {
    throw UpdateFormatError("Invalid release metadata");
}

bool isDigits(std::string_view text) {
    if (text.empty())
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty part. The
// callers rely on this to refuse a missing number.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

// Checks the form only: "1.4.0" passes, "1.4" and "1.4.0-beta" do not. Whether a number fits 64
// bits is left to decimalPart.
bool isVersionName(std::string_view text) {
    const auto parts = split(text, '.');
    return parts.size() == 3 && isDigits(parts[0]) && isDigits(parts[1]) && isDigits(parts[2]);
}

bool isLowerHexDigest(std::string_view text) {
    if (text.size() != 64)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

std::int64_t integerIn(const json::object& manifest, std::string_view key, std::int64_t low,
                       std::int64_t high) {
    const std::optional<std::int64_t> value = platform::jsonInteger(manifest, key);
    if (!value || *value < low || *value > high)
        invalidMetadata();
    return *value;
}

std::string textOf(const json::object& manifest, std::string_view key) {
    const json::string* value = platform::jsonString(manifest, key);
    if (!value)
        invalidMetadata();
    return std::string(*value);
}

// Absent or null notes give an empty text, while notes of another type or over the limit fail the
// whole manifest instead of being cut.
std::string notesOf(const json::object& manifest) {
    const json::value* notes = manifest.if_contains("notes");
    if (platform::isAbsentOrNull(notes))
        return {};
    if (!notes->is_string() || platform::utf16Length(notes->get_string()) > maxNotesUnits)
        invalidMetadata();
    return std::string(notes->get_string());
}

// The authority of an absolute address as written, before any parser reads it.
std::string_view writtenAuthority(std::string_view text) {
    const std::size_t start = text.find("//");
    if (start == std::string_view::npos)
        return {};
    const std::string_view rest = text.substr(start + 2);
    return rest.substr(0, rest.find_first_of("/?#"));
}

// A segment may not climb out of the releases folder or smuggle a Windows separator, even
// percent-encoded.
bool isPlainSegment(const QString& encoded) {
    // Both forms are looked at because "%2e%2e" shows itself as ".." and "%5C" as a backslash only
    // once decoded.
    const QString decoded = QUrl::fromPercentEncoding(encoded.toUtf8());
    return decoded != QStringLiteral(".") && decoded != QStringLiteral("..") &&
           !decoded.contains(QLatin1Char('\\')) && !encoded.contains(QLatin1Char('\\'));
}

QUrl archiveUrlOf(const json::object& manifest, const UpdateFilesHost& files) {
    const std::string text = textOf(manifest, "url");
    if (writtenAuthority(text).find('@') != std::string_view::npos)
        invalidMetadata();
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    // QUrl gives the host in lower case, so the expected host is lowered too. An address without a
    // port counts as having securePort, which is then compared with the port in files.
    if (!url.isValid() || url.scheme() != QStringLiteral("https") ||
        url.host() != QString::fromStdString(files.host).toLower() ||
        url.port(marquell::service::securePort) != files.port || !url.userInfo().isEmpty() ||
        url.hasQuery() || url.hasFragment())
        invalidMetadata();
    // The path stays percent-encoded so that the split below cuts only at slashes written as such.
    const QString path = url.path(QUrl::FullyEncoded);
    const QString prefix = platform::toQString(marquell::service::updateArchivePathPrefix);
    if (!path.startsWith(prefix) || !path.endsWith(QStringLiteral(".zip")))
        invalidMetadata();
    for (const QString& segment : path.split(QLatin1Char('/')))
        if (!isPlainSegment(segment))
            invalidMetadata();
    return url;
}

// from_chars accepts a minus sign and stops quietly at the first foreign character, hence the
// tests for a negative value and for the end: "4b" would otherwise read as 4. A number too large
// for 64 bits comes back as an error.
std::int64_t decimalPart(std::string_view part) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || error != std::errc() || end != part.data() + part.size() || value < 0)
        throw UpdateFormatError("Invalid version number");
    return value;
}

std::vector<std::int64_t> versionParts(std::string_view version) {
    std::vector<std::int64_t> parts;
    for (const std::string_view part : split(version, '.'))
        parts.push_back(decimalPart(part));
    return parts;
}

} // namespace

DesktopRelease DesktopRelease::parse(const json::value& value, const UpdateFilesHost& files) {
    const json::object* manifest = value.if_object();
    // A missing schemaVersion gives an empty optional, which is unequal to 1, so it is refused
    // like a wrong one.
    if (!manifest || platform::jsonInteger(*manifest, "schemaVersion") != 1)
        invalidPlatform();
    const json::string* platform = platform::jsonString(*manifest, "platform");
    const json::string* arch = platform::jsonString(*manifest, "arch");
    if (!platform || *platform != "windows" || !arch || *arch != "x64")
        invalidPlatform();
    DesktopRelease release;
    release.platform = std::string(*platform);
    release.versionName = textOf(*manifest, "versionName");
    if (!isVersionName(release.versionName))
        invalidMetadata();
    release.versionCode = integerIn(*manifest, "versionCode", 1, maxVersionCode);
    release.bytes = integerIn(*manifest, "bytes", 1, maxArchiveBytes);
    release.sha256 = textOf(*manifest, "sha256");
    if (!isLowerHexDigest(release.sha256))
        invalidMetadata();
    release.notes = notesOf(*manifest);
    release.url = archiveUrlOf(*manifest, files);
    return release;
}

DesktopRelease DesktopRelease::parseText(std::string_view text, std::size_t maxBytes,
                                         const UpdateFilesHost& files) {
    return parse(platform::parseJson(text, {.maxBytes = maxBytes, .maxDepth = 16}), files);
}

bool DesktopRelease::newerThan(std::string_view currentVersion, std::int64_t currentBuild) const {
    const std::vector<std::int64_t> offered = versionParts(versionName);
    const std::vector<std::int64_t> running = versionParts(currentVersion);
    // Both size checks guard the indexing below. A parsed release has three parts, but versionName
    // is a public field and may have been set otherwise.
    if (running.size() < 3)
        throw std::out_of_range("The current version has fewer than three parts");
    if (offered.size() < 3)
        throw UpdateFormatError("Invalid version number");
    // The first differing part decides, by number and not by text: 1.10.0 comes after 1.9.5
    // because 10 > 9. A fourth part of the running version is not compared.
    for (std::size_t i = 0; i < 3; ++i)
        if (offered[i] != running[i])
            return offered[i] > running[i];
    // With equal versions only a higher build counts: build 37 is offered to 36, but not to 37.
    return currentBuild < versionCode;
}

QString DesktopRelease::archiveFileName() const {
    return QStringLiteral("Pelvaro-%1-%2-%3.zip")
        .arg(QString::fromStdString(platform), QString::fromStdString(versionName),
             QString::number(versionCode));
}

} // namespace brismal
