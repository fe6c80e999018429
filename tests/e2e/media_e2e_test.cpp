// Images, workspace files and the speech vocabulary end to end: phones on the relay stand-in, the
// desktop over the real Codex CLI and the loopback model server, and the loopback object store
// that receives the uploaded image.
#include "platform/base64.h"
#include "testing/image_services/object_store.h"
#include "testing/test_main/write_file.h"
#include "testing/test_tls/test_tls.h"
#include "tests/e2e/e2e_desktop_fixture.h"
#include "tolvane/extensions/images/markdown_images.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_e2e::pixelPng;
using testing_e2e::suiteTls;
using testing_phone::PhoneSimulator;
using testing_support::await;
namespace json = platform::json;
using Map = json::object;
using testing_support::writeFile;

namespace {

// Stands in the upload URL and in the grant's `id`, and is the id the object store is expected to
// file the image under.
const std::string grantId = "6f1c2a9e-4b7d-4c3e-9a10-2b5e8d7c1f00";

// Every image source in the Markdown texts of a timeline, as a phone finds them.
void imageSourcesIn(const json::value& value, std::vector<std::string>& sources) {
    // Walks the whole value depth first and appends in the order of the document, so the last
    // source found belongs to the latest text. Strings without `![` skip the Markdown parser;
    // numbers, booleans and null hold no text and end the walk. Duplicates are kept. The text
    // `![chart](charts/chart.png)` adds `charts/chart.png`.
    if (const json::string* text = value.if_string()) {
        if (text->find("![") != json::string::npos) {
            for (std::string& source : tolvane::extensions::images::markdownImageSources(*text))
                sources.push_back(std::move(source));
        }
    } else if (const json::object* object = value.if_object()) {
        for (const auto& member : *object)
            imageSourcesIn(member.value(), sources);
    } else if (const json::array* array = value.if_array()) {
        for (const json::value& item : *array)
            imageSourcesIn(item, sources);
    }
}

class MediaE2ETest : public testing_e2e::E2EDesktopFixture {
protected:
    MediaE2ETest()
        : m_store(suiteTls().server(true)) {}

    void configureDesktop(testing_desktop::DesktopHarnessOptions& desktop) override {
        desktop.runtime.extensions.images.upload.host = QStringLiteral("127.0.0.1");
        desktop.runtime.extensions.images.upload.port = m_store.port();
        desktop.runtime.extensions.images.upload.tls = suiteTls().trusting();
        desktop.runtime.extensions.images.upload.timeout = 10s;
    }

    // Sends the query as JSON text inside the provider sessions request and waits for the answer,
    // so the calls of a test run strictly one after another.
    Map provider(PhoneSimulator& phone, const char* id, const Map& query) {
        return request(phone, "fetch_recent_provider_sessions_request",
                       Map{{"providers", json::array{id}}, {"query", platform::dumpJson(query)}});
    }

    // Builds the grant from the description, so its three headers agree with the image. The size
    // is a number there but a header value here, hence the conversion. The expiry is 60,000 ms
    // from the moment of the call, so each grant has a full minute of its own.
    Map grantFor(const Map& described) {
        return Map{
            {"uploadUrl", "https://127.0.0.1:" + std::to_string(m_store.port()) + "/images/" +
                              grantId + "/upload?signature=loopback"},
            {"id", grantId},
            {"expiresAt", QDateTime::currentMSecsSinceEpoch() + 60'000},
            {"headers", Map{{"Content-Length", std::to_string(described.at("size").as_int64())},
                            {"Content-MD5", described.at("md5")},
                            {"Content-Type", described.at("mime")}}}};
    }

    testing_images::ObjectStore m_store;
};

} // namespace

TEST_F(MediaE2ETest, AnImageTheAgentNamesIsDescribedUploadedAndReadAsAFile) {
    m_models.replyText(QStringLiteral("Here is the chart: ![chart](charts/chart.png)"));
    PhoneSimulator& mobile = pairedPhone("phone-media");
    const QString folder = project(QStringLiteral("charts-project"));
    // Written before the turn, because the agent's reply names this file by a path relative to the
    // project folder.
    writeFile(folder + QStringLiteral("/charts/chart.png"), pixelPng());
    await(m_desktop->service().registerProject(folder), 30s);
    const Map created =
        request(mobile, "agent.create.request",
                Map{{"config", Map{{"provider", "codex"}, {"cwd", folder.toStdString()}}}});
    const std::string agentId(created.at("agent").at("id").as_string());

    const Map sent = request(mobile, "send_agent_message_request",
                             Map{{"agentId", agentId}, {"text", "Draw the chart"}});
    ASSERT_EQ(sent.at("accepted"), true);
    // Events of other agents are passed over; the turn is over once this one asks for attention,
    // and only then is its reply sure to be in the timeline.
    for (;;) {
        const Map event = await(mobile.nextEvent("agent_attention_required"), 120s);
        if (event.at("payload").at("agentId") == json::value(agentId))
            break;
    }
    const Map timeline = request(mobile, "fetch_agent_timeline_request", Map{{"agentId", agentId}});
    std::vector<std::string> sources;
    imageSourcesIn(json::value(timeline), sources);
    // Guards the `back()` calls below, which need at least one source.
    ASSERT_FALSE(sources.empty()) << platform::dumpJson(timeline).substr(0, 2000);
    EXPECT_EQ(sources.back(), "charts/chart.png");

    // The source is passed on just as it stands in the Markdown. The agent id lets the desktop
    // find the project folder that the relative path starts from.
    const Map described =
        provider(mobile, "pelvaro-images",
                 Map{{"agentId", agentId}, {"action", "describe"}, {"source", sources.back()}});
    // Worked out here from the bytes themselves, not taken from the desktop. It is the base64 of
    // the 16 raw digest bytes, 24 characters, as a `Content-MD5` header carries it, and not the
    // hexadecimal form.
    const std::string md5 =
        QCryptographicHash::hash(pixelPng(), QCryptographicHash::Md5).toBase64().toStdString();
    ASSERT_TRUE(described.contains("token")) << platform::dumpJson(described);
    EXPECT_EQ(described.at("imageVersion"), 1);
    EXPECT_EQ(described.at("size"), pixelPng().size());
    EXPECT_EQ(described.at("mime"), "image/png");
    EXPECT_EQ(described.at("md5"), json::value(md5));

    // Correct apart from one header beyond the three expected, so the refusal can only be due to
    // that header.
    Map foreign = grantFor(described);
    foreign["headers"].as_object()["X-Amz-Acl"] = "public-read";
    EXPECT_EQ(provider(mobile, "pelvaro-images",
                       Map{{"agentId", agentId},
                           {"action", "upload"},
                           {"token", described.at("token")},
                           {"grant", foreign}}),
              (Map{{"imageVersion", 1}, {"imageError", "invalid_image_grant"}}));
    EXPECT_TRUE(m_store.requests().empty()) << "a grant with an extra header sends nothing";

    // The same token as in the refused attempt: a bad grant does not use it up, and the phone need
    // not describe the image again.
    EXPECT_EQ(provider(mobile, "pelvaro-images",
                       Map{{"agentId", agentId},
                           {"action", "upload"},
                           {"token", described.at("token")},
                           {"grant", grantFor(described)}}),
              (Map{{"imageVersion", 1}, {"uploaded", true}}));
    // One object in all, which also shows that the refused attempt stored nothing. It has to hold
    // before `front()` is read.
    ASSERT_EQ(m_store.stored().size(), 1u);
    EXPECT_EQ(m_store.stored().front().bytes, pixelPng()) << "exactly the bytes of the file";
    EXPECT_EQ(m_store.stored().front().id.toStdString(), grantId);
    EXPECT_EQ(m_store.stored().front().contentType, QByteArray("image/png"));

    const Map file = request(mobile, "file_explorer_request",
                             Map{{"mode", "file"},
                                 {"cwd", folder.toStdString()},
                                 {"path", "charts/chart.png"},
                                 {"agentId", agentId}});
    ASSERT_TRUE(file.at("file").is_object()) << platform::dumpJson(file);
    // File contents travel inside JSON, so the image comes back as base64.
    EXPECT_EQ(file.at("file").at("content"), json::value(pixelPng().toBase64().toStdString()));
    EXPECT_EQ(file.at("file").at("mimeType"), "image/png");
    // The path leads out of the workspace. The refusal is an ordinary answer with a null `file`
    // and an error code, not a failed request.
    EXPECT_EQ(request(mobile, "file_explorer_request",
                      Map{{"mode", "file"}, {"cwd", folder.toStdString()}, {"path", "../x.txt"}}),
              (Map{{"file", nullptr}, {"error", "file_unavailable"}}));
    EXPECT_TRUE(mobile.violations().empty());
}

TEST_F(MediaE2ETest, TheSpeechVocabularyComesFromTheWorkspacesManifests) {
    PhoneSimulator& mobile = pairedPhone("phone-media");
    const QString folder = project(QStringLiteral("trail-planner"));
    // Each input is meant to show up in a different way: `trail-web` as `trail web`,
    // `@tanstack/query-core` without its scope as `query core`, and `react` and `typescript` in
    // their usual spelling. Development dependencies count too.
    writeFile(
        folder + QStringLiteral("/package.json"),
        R"({"name":"trail-web","dependencies":{"react":"18","@tanstack/query-core":"5"},"devDependencies":{"typescript":"5"}})");
    writeFile(folder + QStringLiteral("/Cargo.toml"),
              "[package]\nname = \"trail-engine\"\n[dependencies]\nserde = \"1\"\ntokio = \"1\"\n");
    // Only two of the four backticked pieces become terms, `cargo` and `Vite`. The key-like one
    // and the one inside the fenced block must be missing from the list.
    writeFile(
        folder + QStringLiteral("/README.md"),
        "Build with `cargo` and `Vite`.\nThe api key is `sk_live_123`.\n```\n`ignored`\n```\n");
    // The id in this answer is what the vocabulary query needs along with the folder.
    const Map registered = await(m_desktop->service().registerProject(folder), 30s);

    const Map vocabulary =
        provider(mobile, "pelvaro-speech-vocabulary",
                 Map{{"projectId", registered.at("id")}, {"cwd", folder.toStdString()}});
    std::vector<std::string> texts;
    for (const json::value& term : vocabulary.at("terms").as_array()) {
        EXPECT_EQ(term.at("weight"), 4);
        texts.emplace_back(term.at("text").as_string());
    }
    // By weight, then by UTF-16 code units: capitals first.
    EXPECT_EQ(texts, (std::vector<std::string>{"trail engine", "trail planner", "trail web",
                                               "React", "Serde", "Tokio", "TypeScript",
                                               "query core", "Vite", "cargo"}))
        << platform::dumpJson(vocabulary);
    // The folder is real but the project id is unknown, and that alone is enough: the terms are
    // empty and the error says why.
    EXPECT_EQ(provider(mobile, "pelvaro-speech-vocabulary",
                       Map{{"projectId", "project:none"}, {"cwd", folder.toStdString()}}),
              (Map{{"vocabularyVersion", 1},
                   {"terms", json::array()},
                   {"vocabularyError", "speech_workspace_unavailable"}}));
}
