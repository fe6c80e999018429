// Image sources: addresses, Markdown, web images from the loopback image server, local files.
#include "tolvane/extensions/images/image_sources.h"

#include "platform/base64.h"
#include "testing/image_services/image_server.h"
#include "testing/test_main/await.h"
#include "testing/test_main/failure_code.h"
#include "testing/test_main/write_file.h"
#include "testing/test_tls/test_tls.h"
#include "tolvane/extensions/images/markdown_images.h"
#include "tolvane/extensions/images/public_address.h"

#include "tolvane/extensions/images/cloud_images.h"

#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

namespace json = platform::json;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using testing_images::ImageServer;
using testing_support::await;
using testing_support::failureCode;
using namespace tolvane::extensions::images;
using testing_support::writeFile;
using testing_tls::suiteTls;

namespace {

// The eight leading bytes are the PNG signature, and the text after them is no valid chunk. Tests
// that serve these bytes as image/png thus show that a source is recognised without its pixels
// being decoded.
const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + "IHDR-image-bytes";

// A resolver that names the given addresses for every host.
HostResolver resolvingTo(QList<QHostAddress> addresses) {
    // The list is captured by value, so the resolver can outlive the call that made it. The
    // coroutine reads it through the closure and never suspends, so no event loop turn passes
    // before the answer is there.
    return [addresses](QString) -> QCoro::Task<QList<QHostAddress>> { co_return addresses; };
}

} // namespace

TEST(PublicAddressTest, RefusesEveryNonPublicRange) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"93.184.216.34", true},
        {"10.0.0.5", false},
        {"127.0.0.1", false},
        {"169.254.1.1", false},
        {"172.16.0.1", false},
        {"172.32.0.1", true},
        {"192.168.1.1", false},
        {"192.0.3.1", false},
        {"100.64.0.1", false},
        {"198.18.0.1", false},
        {"224.0.0.1", false},
        {"255.255.255.255", false},
        {"0.1.2.3", false},
        {"2606:4700::1", true},
        {"::1", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:93.184.216.34", false},
        {"fe80::1", false},
        {"fc00::1", false},
        {"2001:db8::1", false},
        {"2001::1", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(publicAddress(QHostAddress(QString::fromLatin1(text))), expected) << text;
}

TEST(MarkdownImagesTest, FindsImagesOutsideCodeAndRawHtml) {
    // The sources come in document order, and the title "t" is no part of its address.
    EXPECT_EQ(
        markdownImageSources("See ![plot](out/plot.png) and ![b](https://x.test/b.png \"t\")"),
        (std::vector<std::string>{"out/plot.png", "https://x.test/b.png"}));
    EXPECT_EQ(markdownImageSources("```\n![no](fenced.png)\n```\n`![no](inline.png)`"),
              std::vector<std::string>{});
    // The image that shares its paragraph with raw HTML is left out, while the one in a table cell
    // counts.
    EXPECT_EQ(
        markdownImageSources("<b>bold</b> ![no](html.png)\n\n| a |\n|---|\n| ![t](cell.png) |"),
        std::vector<std::string>{"cell.png"});
    // Angle brackets let a destination hold a space. The result is percent-encoded, backslash as
    // %5C and space as %20, but the drive's colon stays, so callers get an encoded text and not
    // the path as written.
    EXPECT_EQ(markdownImageSources("![w](<C:\\img\\my plot.png>)"),
              std::vector<std::string>{"C:%5Cimg%5Cmy%20plot.png"});
}

// Fetches from a TLS server on loopback with options that differ from the defaults just enough to
// reach it. A test changes `options` before calling fetch(), which reads them anew each time.
class RemoteImageTest : public ::testing::Test {
protected:
    RemoteImageTest()
        : server(suiteTls().server(false)) {
        // The server's port is not known beforehand, and an address with a port that the options
        // do not name is refused, as 8443 is under the default options below.
        options.port = server.port();
        options.tls = suiteTls().trusting();
        // No test here waits for the time-out: bodies past the 16 MiB limit take their time over
        // TLS on a loaded machine.
        options.timeout = 120s;
        // The name the test certificate carries resolves to loopback, which only these tests
        // take as public.
        options.resolve = resolvingTo({QHostAddress::LocalHost});
        // This predicate stands in for the public address check, which refuses 127.0.0.1. Without
        // it each fetch here would end in image_source_forbidden before a connection is made.
        options.addressAllowed = [](const QHostAddress& address) { return address.isLoopback(); };
    }

    // Gives the failure code, or "no failure". `fetched` is assigned only when the fetch succeeds,
    // so after a failure it still holds the bytes of an earlier one. The wait of 180 s is longer
    // than the 120 s of the options, so the fetch's own time-out would be reported first.
    std::string fetch(const std::string& path) {
        return failureCode([&] {
            fetched =
                await(remoteImage(QString::fromStdString(
                                      "https://other.test:" + std::to_string(server.port()) + path),
                                  options),
                      180s);
        });
    }

    ImageServer server;
    RemoteImageOptions options;
    QByteArray fetched;
};

TEST_F(RemoteImageTest, FetchesOverAPinnedConnectionAndRefusesWhatIsNotAnImage) {
    server.serve("/a.png", ImageServer::Kind::image, png);
    server.serve("/moved.png", ImageServer::Kind::redirect);
    // Two ways to exceed the limit, with two codes: a declared length that is too large ends as
    // image_unavailable, while a chunked body, which declares no total, ends as image_too_large.
    server.serve("/huge.png", ImageServer::Kind::overSizeLength);
    server.serve("/stream.png", ImageServer::Kind::overSizeChunked);
    EXPECT_EQ(fetch("/a.png"), "no failure");
    EXPECT_EQ(fetched, png);
    // The connection goes to a resolved address, yet the Host header must still carry the name and
    // the port from the URL.
    EXPECT_EQ(server.requests().back().header("Host"),
              QByteArray("other.test:") + QByteArray::number(server.port()));
    EXPECT_EQ(fetch("/moved.png"), "image_unavailable");
    EXPECT_EQ(fetch("/huge.png"), "image_unavailable");
    EXPECT_EQ(fetch("/stream.png"), "image_too_large");
    EXPECT_EQ(fetch("/missing.png"), "image_unavailable");
    // Five fetches, the one of the missing path included, made exactly five requests.
    EXPECT_EQ(server.requests().size(), 5u) << "the redirect was not followed";
}

TEST_F(RemoteImageTest, ReadsTheBodyAsTheServerFramedIt) {
    server.serve("/past.png", ImageServer::Kind::bytesPastLength, png);
    // An oversized chunk gets the same code as a chunked body that exceeds the limit, not the code
    // of a bad declared length.
    server.serve("/huge-chunk.png", ImageServer::Kind::hugeChunk, png);
    EXPECT_EQ(fetch("/past.png"), "no failure");
    EXPECT_EQ(fetched, png) << "the bytes past the declared length are no part of the image";
    EXPECT_EQ(fetch("/huge-chunk.png"), "image_too_large");
}

TEST_F(RemoteImageTest, RefusesNonPublicAddressesBeforeConnecting) {
    server.serve("/a.png", ImageServer::Kind::image, png);
    // With no predicate set, the built-in public address check applies again, so even loopback is
    // refused.
    options.addressAllowed = nullptr;
    for (const char* address :
         {"10.0.0.5", "192.0.3.1", "::1", "::ffff:127.0.0.1", "169.254.9.9"}) {
        // The URL stays the same and only the resolver's answer changes, so the refusal can come
        // from nothing but the address.
        options.resolve = resolvingTo({QHostAddress(QString::fromLatin1(address))});
        EXPECT_EQ(fetch("/a.png"), "image_source_forbidden") << address;
    }
    options.resolve = resolvingTo({QHostAddress(u"93.184.216.34"_s), QHostAddress(u"10.1.1.1"_s)});
    EXPECT_EQ(fetch("/a.png"), "image_source_forbidden") << "any address that is not public";
    // A name that resolves to nothing is refused with the same code, not reported as unavailable.
    options.resolve = resolvingTo({});
    EXPECT_EQ(fetch("/a.png"), "image_source_forbidden");
    // The server was listening and had the image ready, so an empty request list shows that each
    // refusal came before any request.
    EXPECT_TRUE(server.requests().empty());

    // Uses default options, because these refusals depend on the URL alone: a port other than the
    // usual one, a user name, and a scheme without TLS.
    const auto code = [this](const char* url) {
        return failureCode([&] { await(remoteImage(QString::fromLatin1(url), {}), 20s); });
    };
    EXPECT_EQ(code("https://example.com:8443/a.png"), "image_source_forbidden");
    EXPECT_EQ(code("https://user@example.com/a.png"), "image_source_forbidden");
    EXPECT_EQ(code("http://example.com/a.png"), "image_source_forbidden");
}

// Describes images on disk. The workspace is a subfolder of the temporary folder, so that files
// beside it exist and are yet out of bounds.
class LocalImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        workspace = dir.path() + u"/work"_s;
        writeFile(workspace + u"/out/plot.png"_s, png);
        // A real image outside the workspace: when it is refused, the reason is its place and not
        // its content.
        writeFile(dir.path() + u"/secret.png"_s, png);
    }

    // Uses `data` beside the workspace as the image root. Most tests never create that folder, so
    // a missing root must do no harm to workspace files.
    std::string describe(const std::string& source, json::object thread = {}) {
        return describeBelow(dir.path() + u"/data"_s, source, std::move(thread));
    }

    // `described` changes only on success; after a failure it keeps the result of the previous
    // call.
    std::string describeBelow(const QString& imageRoot, const std::string& source,
                              json::object thread = {}) {
        return failureCode(
            [&] { described = await(describeImage(context(thread), source, false, {imageRoot})); });
    }

    // A context whose thread loader counts its loads.
    std::shared_ptr<ImageContext> context(json::object thread) {
        // The loader holds its own copy of the thread but only a pointer to the fixture's counter,
        // so a context must not outlive the test that made it.
        return std::make_shared<ImageContext>(
            workspace, json::object(),
            [thread, loads = &threadLoads]() -> QCoro::Task<SharedThread> {
                ++*loads;
                co_return std::make_shared<const json::object>(thread);
            });
    }

    // What the phone hears of the describe's failure, "no failure" when it succeeds.
    static std::string answered(const std::function<void()>& action) {
        try {
            action();
        } catch (...) {
            // std::current_exception() gives the exception only while it is being handled, so the
            // code has to be taken inside the catch block.
            return imageErrorCode(std::current_exception());
        }
        return "no failure";
    }

    // The smallest thread that counts as having viewed `path`: one turn with one imageView item.
    static json::object viewing(const QString& path) {
        return {
            {"turns", json::array{json::object{
                          {"items", json::array{json::object{{"type", "imageView"},
                                                             {"path", path.toStdString()}}}}}}}};
    }

    QTemporaryDir dir;
    QString workspace;
    DescribedImage described;
    int threadLoads = 0;
};

// Takes away the powers of an administrator from the whole process while it lives, so that file
// modes bind as they bind an ordinary user; nothing when the process has no such powers.
class OrdinaryUser {
public:
    OrdinaryUser()
        : m_was(::geteuid()) {
        // Only the effective user changes. The real user stays 0, which is what lets the
        // destructor switch back.
        if (m_was == 0) {
            EXPECT_EQ(::seteuid(65534), 0) << std::strerror(errno);
        }
    }
    ~OrdinaryUser() {
        if (m_was == 0) {
            EXPECT_EQ(::seteuid(0), 0) << std::strerror(errno);
        }
    }
    // A copy would give the powers back when it is destroyed, while the first object still lives.
    OrdinaryUser(const OrdinaryUser&) = delete;
    OrdinaryUser& operator=(const OrdinaryUser&) = delete;

private:
    uid_t m_was;
};

TEST_F(LocalImageTest, ServesWorkspaceFilesOnly) {
    EXPECT_EQ(describe("out/plot.png"), "no failure");
    EXPECT_EQ(described.mime, u"image/png"_s);
    // The digest is the Base64 of the 16 raw MD5 bytes, not of their hexadecimal text.
    EXPECT_EQ(described.md5.toStdString(),
              platform::base64Encode(
                  QCryptographicHash::hash(png, QCryptographicHash::Md5).toStdString()));
    EXPECT_EQ(describe((workspace + u"/out/plot.png"_s).toStdString()), "no failure");
    EXPECT_EQ(describe("../secret.png"), "image_path_forbidden");
    // The link's own path lies inside the workspace, so a check of the path text alone would let
    // it through; its target decides.
    ASSERT_TRUE(QFile::link(dir.path() + u"/secret.png"_s, workspace + u"/leak.png"_s));
    EXPECT_EQ(describe("leak.png"), "image_path_forbidden") << "a link out of the workspace";
    // Inside the workspace a missing file is reported as missing, whereas a path outside is
    // forbidden whether or not a file is there.
    EXPECT_EQ(describe("out/gone.png"), "image_not_found");
    EXPECT_EQ(describe("//server/share/a.png"), "image_path_forbidden");
    // The extension does not make an image: the content is checked too.
    writeFile(workspace + u"/notes.png"_s, "plain text");
    EXPECT_EQ(describe("notes.png"), "invalid_image");
}

TEST_F(LocalImageTest, ServesGeneratedDataForAMissingSavedFile) {
    // Nothing is ever written at this path, so the bytes can come only from the item's Base64
    // `result`.
    const std::string saved = (workspace + u"/gen/image.png"_s).toStdString();
    const json::object thread{
        {"turns",
         json::array{json::object{
             {"items", json::array{json::object{{"type", "imageGeneration"},
                                                {"savedPath", saved},
                                                {"result", png.toBase64().toStdString()}}}}}}}};
    EXPECT_EQ(describe(saved, thread), "no failure");
    EXPECT_EQ(described.bytes, png);
    // The same path without the thread has no data to fall back on.
    EXPECT_EQ(describe(saved), "image_not_found");
}

TEST_F(LocalImageTest, ServesUploadsTheThreadViewedOnly) {
    const QString upload =
        dir.path() + u"/data/uploads/upload_0f8fad5b-d9cb-469f-a165-70867728950e/shot.png"_s;
    // The upload exists below the image root but outside the workspace. Only the imageView item in
    // the thread opens it, as the second call without that item shows.
    writeFile(upload, png);
    const json::object viewed{
        {"turns", json::array{json::object{
                      {"items", json::array{json::object{{"type", "imageView"},
                                                         {"path", upload.toStdString()}}}}}}}};
    EXPECT_EQ(describe(upload.toStdString(), viewed), "no failure");
    EXPECT_EQ(describe(upload.toStdString()), "image_path_forbidden") << "never viewed";
}

TEST_F(LocalImageTest, ServesUploadsBelowADataFolderReachedThroughALink) {
    const QString upload =
        dir.path() + u"/data/uploads/upload_0f8fad5b-d9cb-469f-a165-70867728950e/shot.png"_s;
    writeFile(upload, png);
    // The root given below and the path of the upload now differ as text although they lead to the
    // same folder, so comparing them as written would refuse the upload.
    ASSERT_TRUE(QFile::link(dir.path() + u"/data"_s, dir.path() + u"/linked-data"_s));
    // The store names its uploads by the real folder; the runtime knows the linked one.
    EXPECT_EQ(describeBelow(dir.path() + u"/linked-data"_s, upload.toStdString(), viewing(upload)),
              "no failure");
    EXPECT_EQ(described.bytes, png);
    // Reaching the root through a link loosens nothing: the thread must still name the upload.
    EXPECT_EQ(describeBelow(dir.path() + u"/linked-data"_s, upload.toStdString()),
              "image_path_forbidden")
        << "never viewed";
}

TEST_F(LocalImageTest, AWorkspaceImageThatCannotBeReadIsUnavailable) {
    const QString unreadable = workspace + u"/out/locked.png"_s;
    writeFile(unreadable, png);
    // With no permission bits even the owner cannot read the file, but an administrator still can,
    // hence OrdinaryUser below.
    ASSERT_TRUE(QFile::setPermissions(unreadable, {}));
    // The folders on the way stay open to everyone: only the file itself refuses.
    for (const QString& folder : {dir.path(), workspace, workspace + u"/out"_s})
        ASSERT_TRUE(QFile::setPermissions(
            folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                        QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    // Declared outside the block so that the powers are back before the checks run.
    std::string answer;
    {
        const OrdinaryUser ordinary;
        answer = answered([&] {
            await(describeImage(context({}), "out/locked.png", false, {dir.path() + u"/data"_s}));
        });
    }
    EXPECT_EQ(answer, "image_unavailable");
    EXPECT_EQ(threadLoads, 0) << "an existing file needs no look at the thread";
    {
        // The counterpart: the same user reads the neighbouring file, so the failure above came
        // from the locked file's mode and not from a folder on the way.
        const OrdinaryUser ordinary;
        EXPECT_EQ(describe("out/plot.png"), "no failure") << "the folders themselves are open";
    }
}
