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

#include <QFile>
#include <QTemporaryDir>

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

const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + "IHDR-image-bytes";

// A resolver that names the given addresses for every host.
HostResolver resolvingTo(QList<QHostAddress> addresses) {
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
    EXPECT_EQ(
        markdownImageSources("See ![plot](out/plot.png) and ![b](https://x.test/b.png \"t\")"),
        (std::vector<std::string>{"out/plot.png", "https://x.test/b.png"}));
    EXPECT_EQ(markdownImageSources("```\n![no](fenced.png)\n```\n`![no](inline.png)`"),
              std::vector<std::string>{});
    EXPECT_EQ(
        markdownImageSources("<b>bold</b> ![no](html.png)\n\n| a |\n|---|\n| ![t](cell.png) |"),
        std::vector<std::string>{"cell.png"});
    EXPECT_EQ(markdownImageSources("![w](<C:\\img\\my plot.png>)"),
              std::vector<std::string>{"C:%5Cimg%5Cmy%20plot.png"});
}

class RemoteImageTest : public ::testing::Test {
protected:
    RemoteImageTest()
        : server(suiteTls().server(false)) {
        options.port = server.port();
        options.tls = suiteTls().trusting();
        // No test here waits for the time-out: bodies past the 16 MiB limit take their time over
        // TLS on a loaded machine.
        options.timeout = 120s;
        // The name the test certificate carries resolves to loopback, which only these tests
        // take as public.
        options.resolve = resolvingTo({QHostAddress::LocalHost});
        options.addressAllowed = [](const QHostAddress& address) { return address.isLoopback(); };
    }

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
    server.serve("/huge.png", ImageServer::Kind::overSizeLength);
    server.serve("/stream.png", ImageServer::Kind::overSizeChunked);
    EXPECT_EQ(fetch("/a.png"), "no failure");
    EXPECT_EQ(fetched, png);
    EXPECT_EQ(server.requests().back().header("Host"),
              QByteArray("other.test:") + QByteArray::number(server.port()));
    EXPECT_EQ(fetch("/moved.png"), "image_unavailable");
    EXPECT_EQ(fetch("/huge.png"), "image_unavailable");
    EXPECT_EQ(fetch("/stream.png"), "image_too_large");
    EXPECT_EQ(fetch("/missing.png"), "image_unavailable");
    EXPECT_EQ(server.requests().size(), 5u) << "the redirect was not followed";
}

TEST_F(RemoteImageTest, RefusesNonPublicAddressesBeforeConnecting) {
    server.serve("/a.png", ImageServer::Kind::image, png);
    options.addressAllowed = nullptr;
    for (const char* address :
         {"10.0.0.5", "192.0.3.1", "::1", "::ffff:127.0.0.1", "169.254.9.9"}) {
        options.resolve = resolvingTo({QHostAddress(QString::fromLatin1(address))});
        EXPECT_EQ(fetch("/a.png"), "image_source_forbidden") << address;
    }
    options.resolve = resolvingTo({QHostAddress(u"93.184.216.34"_s), QHostAddress(u"10.1.1.1"_s)});
    EXPECT_EQ(fetch("/a.png"), "image_source_forbidden") << "any address that is not public";
    options.resolve = resolvingTo({});
    EXPECT_EQ(fetch("/a.png"), "image_source_forbidden");
    EXPECT_TRUE(server.requests().empty());

    const auto code = [this](const char* url) {
        return failureCode([&] { await(remoteImage(QString::fromLatin1(url), {}), 20s); });
    };
    EXPECT_EQ(code("https://example.com:8443/a.png"), "image_source_forbidden");
    EXPECT_EQ(code("https://user@example.com/a.png"), "image_source_forbidden");
    EXPECT_EQ(code("http://example.com/a.png"), "image_source_forbidden");
}

class LocalImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        workspace = dir.path() + u"/work"_s;
        writeFile(workspace + u"/out/plot.png"_s, png);
        writeFile(dir.path() + u"/secret.png"_s, png);
    }

    std::string describe(const std::string& source, json::object thread = {}) {
        auto context = std::make_shared<ImageContext>(
            workspace, json::object(),
            [thread]() -> QCoro::Task<json::object> { co_return thread; });
        return failureCode([&] {
            described = await(describeImage(context, source, false, {dir.path() + u"/data"_s}));
        });
    }

    QTemporaryDir dir;
    QString workspace;
    DescribedImage described;
};

TEST_F(LocalImageTest, ServesWorkspaceFilesOnly) {
    EXPECT_EQ(describe("out/plot.png"), "no failure");
    EXPECT_EQ(described.mime, u"image/png"_s);
    EXPECT_EQ(described.md5.toStdString(),
              platform::base64Encode(
                  QCryptographicHash::hash(png, QCryptographicHash::Md5).toStdString()));
    EXPECT_EQ(describe((workspace + u"/out/plot.png"_s).toStdString()), "no failure");
    EXPECT_EQ(describe("../secret.png"), "image_path_forbidden");
    ASSERT_TRUE(QFile::link(dir.path() + u"/secret.png"_s, workspace + u"/leak.png"_s));
    EXPECT_EQ(describe("leak.png"), "image_path_forbidden") << "a link out of the workspace";
    EXPECT_EQ(describe("out/gone.png"), "image_not_found");
    EXPECT_EQ(describe("//server/share/a.png"), "image_path_forbidden");
    writeFile(workspace + u"/notes.png"_s, "plain text");
    EXPECT_EQ(describe("notes.png"), "invalid_image");
}

TEST_F(LocalImageTest, ServesGeneratedDataForAMissingSavedFile) {
    const std::string saved = (workspace + u"/gen/image.png"_s).toStdString();
    const json::object thread{
        {"turns",
         json::array{json::object{
             {"items", json::array{json::object{{"type", "imageGeneration"},
                                                {"savedPath", saved},
                                                {"result", png.toBase64().toStdString()}}}}}}}};
    EXPECT_EQ(describe(saved, thread), "no failure");
    EXPECT_EQ(described.bytes, png);
    EXPECT_EQ(describe(saved), "image_not_found");
}

TEST_F(LocalImageTest, ServesUploadsTheThreadViewedOnly) {
    const QString upload =
        dir.path() + u"/data/uploads/upload_0f8fad5b-d9cb-469f-a165-70867728950e/shot.png"_s;
    writeFile(upload, png);
    const json::object viewed{
        {"turns", json::array{json::object{
                      {"items", json::array{json::object{{"type", "imageView"},
                                                         {"path", upload.toStdString()}}}}}}}};
    EXPECT_EQ(describe(upload.toStdString(), viewed), "no failure");
    EXPECT_EQ(describe(upload.toStdString()), "image_path_forbidden") << "never viewed";
}
