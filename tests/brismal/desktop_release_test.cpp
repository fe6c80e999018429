/*
 * Checks which update manifests DesktopRelease::parse accepts and how newerThan ranks a release
 * against the running version. The parse tests start from one valid manifest, change a single
 * thing in their own copy and compare either the parsed fields or the text that failureOf returns.
 * The ranking tests build a release directly, without a manifest, so they do not depend on the
 * parse rules.
 */
#include "brismal/updates/desktop_release.h"

#include "platform/json.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using brismal::DesktopRelease;
using brismal::UpdateFormatError;
namespace json = platform::json;

namespace {

// The host and port that a manifest's url must match; parse gets them as an argument, so a test
// can pass others.
const brismal::UpdateFilesHost files{.host = "files.example.test", .port = 443};
// 64 lower-case hex digits, the length of a SHA-256 digest in hex; the cases below show that 63
// digits or upper case are refused.
const std::string digest(64, 'a');

// Builds a new object at each call, so a test can change or erase entries without touching what
// the next one gets.
json::object manifest() {
    return {
        {"schemaVersion", 1},
        {"platform", "windows"},
        {"arch", "x64"},
        {"versionName", "1.4.0"},
        {"versionCode", 37},
        {"bytes", 1024},
        {"sha256", digest},
        {"notes", "修复了连接问题"},
        {"url", "https://files.example.test/pelvaro/desktop/releases/windows/Pelvaro-1.4.0.zip"},
    };
}

// Turns the outcome into text, so that one comparison covers both acceptance and the exact reason
// for a refusal. Only UpdateFormatError is caught: an exception of another type leaves the
// function and fails the test.
std::string failureOf(const json::value& value) {
    try {
        DesktopRelease::parse(value, files);
    } catch (const UpdateFormatError& error) {
        return error.what();
    }
    return "accepted";
}

// Fills in just the version and the build, the two values the comparison tests vary; the other
// fields keep their defaults.
DesktopRelease release(std::string versionName, std::int64_t versionCode) {
    DesktopRelease release;
    release.versionName = std::move(versionName);
    release.versionCode = versionCode;
    return release;
}

} // namespace

TEST(DesktopRelease, AValidManifestGivesEveryField) {
    const DesktopRelease parsed = DesktopRelease::parse(manifest(), files);
    EXPECT_EQ(parsed.platform, "windows");
    EXPECT_EQ(parsed.versionName, "1.4.0");
    EXPECT_EQ(parsed.versionCode, 37);
    EXPECT_EQ(parsed.bytes, 1024);
    EXPECT_EQ(parsed.sha256, digest);
    EXPECT_EQ(parsed.notes, "修复了连接问题");
    EXPECT_EQ(parsed.url.toString().toStdString(),
              "https://files.example.test/pelvaro/desktop/releases/windows/Pelvaro-1.4.0.zip");
    // The local file name is put together from platform, version and build, not taken from the
    // url, whose last part is Pelvaro-1.4.0.zip.
    EXPECT_EQ(parsed.archiveFileName().toStdString(), "Pelvaro-windows-1.4.0-37.zip");
}

TEST(DesktopRelease, NotesMayBeAbsentNullOrExactlyFiveHundredUnits) {
    json::object without = manifest();
    without.erase("notes");
    EXPECT_EQ(DesktopRelease::parse(without, files).notes, "");
    json::object null = manifest();
    null["notes"] = nullptr;
    EXPECT_EQ(DesktopRelease::parse(null, files).notes, "");
    json::object full = manifest();
    std::string notes;
    // Each of these characters takes three bytes in UTF-8, so the text has 1500 bytes but 500
    // units. A limit counted in bytes would refuse it.
    for (int i = 0; i < 500; ++i)
        notes += "新";
    full["notes"] = notes;
    EXPECT_EQ(DesktopRelease::parse(full, files).notes, notes);
}

TEST(DesktopRelease, EachBrokenRuleIsRefusedWithItsText) {
    const std::string platformText = "Invalid release platform";
    const std::string metadataText = "Invalid release metadata";
    const std::string releases = "https://files.example.test/pelvaro/desktop/releases/windows/";
    struct Case {
        std::string name;
        std::function<void(json::object&)> change;
        std::string expected;
    };
    // Makes a change that overwrites one entry. The given value becomes a json::value held by the
    // returned function, so the temporaries passed in the table below may die before the change
    // runs.
    const auto set = [](std::string key, const auto& given) {
        return [key, value = json::value(given)](json::object& object) { object[key] = value; };
    };
    // Each case breaks one rule and leaves the rest of the manifest valid, so the expected text
    // can come from that rule alone. Numbers sit just past their limits: 2'147'483'648 is one more
    // than a signed 32-bit integer holds, and 1'073'741'825 is 1024 * 1024 * 1024 + 1. 37.0 equals
    // a valid build but is stored as a floating-point number, and that is refused. In the urls,
    // %2e%2E is an encoded ".." in mixed case and %5C an encoded backslash.
    const std::vector<Case> cases = {
        {"schema 2", set("schemaVersion", 2), platformText},
        {"schema as text", set("schemaVersion", "1"), platformText},
        {"no schema", [](json::object& o) { o.erase("schemaVersion"); }, platformText},
        {"platform linux", set("platform", "linux"), platformText},
        {"arch arm64", set("arch", "arm64"), platformText},
        {"two-part version", set("versionName", "1.4"), metadataText},
        {"version suffix", set("versionName", "1.4.0-beta"), metadataText},
        {"version with a sign", set("versionName", "+1.4.0"), metadataText},
        {"build 0", set("versionCode", 0), metadataText},
        {"build 2^31", set("versionCode", 2'147'483'648LL), metadataText},
        {"build with a fraction", set("versionCode", 37.0), metadataText},
        {"0 bytes", set("bytes", 0), metadataText},
        {"1 GiB and a byte", set("bytes", 1'073'741'825LL), metadataText},
        {"upper-case digest", set("sha256", std::string(64, 'A')), metadataText},
        {"short digest", set("sha256", std::string(63, 'a')), metadataText},
        {"501 units of notes", set("notes", std::string(501, 'n')), metadataText},
        {"notes as a number", set("notes", 5), metadataText},
        {"url as a number", set("url", 5), metadataText},
        {"url that does not parse", set("url", "https://files.example.test:port/x.zip"),
         metadataText},
        {"another host", set("url", "https://other.test/pelvaro/desktop/releases/windows/a.zip"),
         metadataText},
        {"port 8443",
         set("url", "https://files.example.test:8443/pelvaro/desktop/releases/windows/a.zip"),
         metadataText},
        {"plain http",
         set("url", "http://files.example.test/pelvaro/desktop/releases/windows/a.zip"),
         metadataText},
        {"user information",
         set("url", "https://me@files.example.test/pelvaro/desktop/releases/windows/a.zip"),
         metadataText},
        {"empty user information",
         set("url", "https://@files.example.test/pelvaro/desktop/releases/windows/a.zip"),
         metadataText},
        {"a query", set("url", releases + "a.zip?x=1"), metadataText},
        {"an empty query", set("url", releases + "a.zip?"), metadataText},
        {"a fragment", set("url", releases + "a.zip#x"), metadataText},
        {"a dot-dot segment", set("url", releases + "../a.zip"), metadataText},
        {"an encoded dot-dot segment", set("url", releases + "%2e%2E/a.zip"), metadataText},
        {"a dot segment", set("url", releases + "./a.zip"), metadataText},
        {"an encoded backslash", set("url", releases + "a%5Cb.zip"), metadataText},
        {"a backslash", set("url", releases + "a\\b.zip"), metadataText},
        {"another folder",
         set("url", "https://files.example.test/pelvaro/desktop/releases/linux/a.zip"),
         metadataText},
        {"not a zip", set("url", releases + "a.exe"), metadataText},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        json::object broken = manifest();
        item.change(broken);
        EXPECT_EQ(failureOf(broken), item.expected);
    }
    // A manifest that is no object at all gets the platform text, the same as one without a schema
    // version.
    EXPECT_EQ(failureOf(json::array{}), platformText);
    EXPECT_EQ(failureOf(json::value("windows")), platformText);
}

TEST(DesktopRelease, AnExplicitPort443AndTheStorageHostSettingAreHonoured) {
    json::object explicitPort = manifest();
    // 443 is the default port of https, so writing it out names the same place as leaving it out.
    explicitPort["url"] =
        "https://files.example.test:443/pelvaro/desktop/releases/windows/Pelvaro-1.4.0.zip";
    EXPECT_EQ(failureOf(explicitPort), "accepted");
    json::object loopback = manifest();
    loopback["url"] = "https://127.0.0.1:8443/pelvaro/desktop/releases/windows/a.zip";
    EXPECT_NO_THROW(DesktopRelease::parse(loopback, {.host = "127.0.0.1", .port = 8443}));
    // The same url is refused under the usual settings: what is allowed comes from the host and
    // port passed in, with no exception for loopback.
    EXPECT_THROW(DesktopRelease::parse(loopback, files), UpdateFormatError);
}

TEST(DesktopRelease, NewerThanComparesThreePartsNumericallyThenTheBuild) {
    struct Case {
        std::string offered;
        std::int64_t offeredBuild;
        std::string current;
        std::int64_t currentBuild;
        bool newer;
    };
    // Parts are compared as numbers, so 1.10.0 is above 1.9.9 although "10" sorts before "9" as
    // text. The build counts only when all three parts are equal: 1.2.3 with build 99 is not newer
    // than 1.2.4 with build 1, and an equal build is not newer either.
    const std::vector<Case> cases = {
        {"1.10.0", 1, "1.9.9", 99, true},
        {"1.9.9", 99, "1.10.0", 1, false},
        {"2.0.0", 1, "1.99.99", 5, true},
        {"1.2.3", 40, "1.2.3", 39, true},
        {"1.2.3", 40, "1.2.3", 40, false},
        {"1.2.3", 40, "1.2.3", 41, false},
        {"1.2.3", 99, "1.2.4", 1, false},
        // A fourth part of the running version plays no part.
        {"1.2.3", 40, "1.2.3.7", 39, true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.offered + " against " + item.current);
        EXPECT_EQ(
            release(item.offered, item.offeredBuild).newerThan(item.current, item.currentBuild),
            item.newer);
    }
}

TEST(DesktopRelease, NewerThanFailsOnVersionsItCannotRead) {
    EXPECT_THROW(release("1.2.3", 1).newerThan("1.x.3", 0), UpdateFormatError);
    // A running version with too few parts raises std::out_of_range, so a caller has to be ready
    // for that type as well.
    EXPECT_THROW(release("1.2.3", 1).newerThan("1.2", 0), std::out_of_range);
    EXPECT_THROW(release("1.2.3", 1).newerThan("", 0), UpdateFormatError);
    // Here the offered version is the unreadable one: its last part has twenty digits, more than a
    // 64-bit integer can hold.
    EXPECT_THROW(release("1.2.99999999999999999999", 1).newerThan("1.2.3", 0), UpdateFormatError);
}
