#pragma once

#include <QUrl>

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brismal {

// A release manifest or an archive that breaks the rules ("Invalid release platform", "Invalid
// release metadata", "Release too large", "Size mismatch", "Digest mismatch").
class UpdateFormatError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Where the update service's archives may come from: the update-files storage host, TLS only.
struct UpdateFilesHost {
    std::string host = "files.tarnhollow.com";
    int port = 443;
};

// One release of the desktop program, as the update service's manifest describes it.
struct DesktopRelease {
    std::string platform = "windows";
    std::string versionName;
    std::string sha256;
    std::string notes;
    std::int64_t versionCode = 0;
    std::int64_t bytes = 0;
    QUrl url;

    // Checks a decoded manifest against every rule. Throws UpdateFormatError: "Invalid release
    // platform" for something other than an object of schema 1 for Windows x64, "Invalid release
    // metadata" for any other broken rule, an archive address off `files` among them.
    static DesktopRelease parse(const boost::json::value& manifest,
                                const UpdateFilesHost& files = {});

    // The manifest's text as the update service sends it: JSON of at most `maxBytes` bytes and
    // 16 levels (platform::JsonParseError otherwise), then `parse`.
    static DesktopRelease parseText(std::string_view text, std::size_t maxBytes,
                                    const UpdateFilesHost& files = {});

    // Whether this release comes after the running version (three decimal parts) and build.
    // Throws UpdateFormatError for a part that is not a decimal number, std::out_of_range for a
    // current version of fewer than three parts.
    bool newerThan(std::string_view currentVersion, std::int64_t currentBuild) const;

    // "Pelvaro-windows-1.4.0-37.zip" for version 1.4.0, build 37.
    QString archiveFileName() const;
};

} // namespace brismal
