// The hub's workspace reads: a phone's file of a known workspace and the speech vocabulary.
#include "platform/data_protection.h"
#include "testing/codex_rpc_fake/codex_rpc_fake.h"
#include "testing/session_fakes/agent_record.h"
#include "testing/session_fakes/session_fakes.h"
#include "testing/test_main/await.h"
#include "testing/test_main/write_file.h"
#include "tests/tolvane/extensions/service_over_fakes.h"
#include "tolvane/extensions/runtime_extensions.h"
#include "tolvane/session/session_service.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace json = platform::json;
using namespace Qt::StringLiterals;
using Map = json::object;
using testing_support::await;
using testing_support::writeFile;

namespace {

// Holds neither the path asked for nor a reason, so a caller can't tell a missing file from a
// forbidden one.
const Map unavailable{{"file", nullptr}, {"error", "file_unavailable"}};

// Gives each test its own temporary folder, with a started session service and a hub that share
// one data folder inside it. The only registered project is `workspace`; what a test adds beside
// it starts out unknown to the service.
class WorkspaceReadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        // Saved before it is overwritten, so that TearDown can put it back for later tests in the
        // process. The new value is set before the service and the hub exist, so neither can start
        // with the machine's own key folder.
        m_savedKeyFolder = qgetenv(platform::protectionKeyFolderVariable);
        qputenv(platform::protectionKeyFolderVariable, (m_dir.path() + u"/keys"_s).toLocal8Bit());
        service = extensions_tests::startedServiceOverFakes(m_dir.path() + u"/data"_s);
        tolvane::extensions::RuntimeExtensionsOptions options;
        // Both callbacks refuse every client, yet the tests below expect real answers: these reads
        // depend on the workspace being known, not on the client being authorized.
        hub = tolvane::extensions::RuntimeExtensions::create(
            {.authorizationIdForClient = [](std::string_view) -> std::optional<std::string> {
                 return std::nullopt;
             },
             .dataFolder = m_dir.path() + u"/data"_s,
             .isClientAuthorized = [](std::string_view) { return false; },
             .extraImageFolders = {},
             .serverId = "server-1",
             .service = *service},
            std::move(options));
        // The hyphenated folder name matters to the vocabulary test, where it comes back as the
        // term "web shop".
        workspace = QDir(m_dir.path()).filePath(u"web-shop"_s);
        writeFile(workspace + u"/src/app.dart"_s, "void main() {}");
        writeFile(workspace + u"/empty.txt"_s, "");
        writeFile(workspace + u"/package.json"_s,
                  R"({"name":"shop","dependencies":{"react":"1"}})");
        // Lies beside the workspace, not in it, as the target of the `..` path and of the link
        // that must not be followed.
        writeFile(m_dir.path() + u"/secret.txt"_s, "secret");
        await(service->registerProject(workspace));
    }

    void TearDown() override {
        // The hub works over `*service`, so it is closed while the service is still running.
        await(hub->close());
        await(service->close());
        qputenv(platform::protectionKeyFolderVariable, m_savedKeyFolder);
    }

    Map file(Map members) {
        members.emplace("mode", "file");
        members.emplace("cwd", workspace.toStdString());
        return *await(hub->handle("file_explorer_request", std::move(members), "phone-a"));
    }

    // The query travels as JSON text inside the message, not as a nested object, and the entry in
    // `providers` turns a request for recent sessions into a vocabulary read.
    Map vocabulary(const Map& query) {
        Map message{{"providers", json::array{"pelvaro-speech-vocabulary"}},
                    {"query", platform::dumpJson(query)}};
        return *await(
            hub->handle("fetch_recent_provider_sessions_request", std::move(message), "phone-a"));
    }

    // Declared first and so destroyed last: the folder is removed only after the hub and the
    // service that use it are gone. In the same way `hub` goes before `service`.
    QTemporaryDir m_dir;
    QByteArray m_savedKeyFolder;
    std::unique_ptr<tolvane::session::SessionService> service;
    std::shared_ptr<tolvane::extensions::RuntimeExtensions> hub;
    QString workspace;
};

} // namespace

TEST_F(WorkspaceReadsTest, ServesAFileOfARegisteredProject) {
    const Map answer = file({{"path", "src/app.dart"}});
    const std::string path = (workspace + u"/src/app.dart"_s).toStdString();
    // The 14 bytes of "void main() {}" become 20 base64 characters: five groups of four, the last
    // padded with one "=". The relative path asked for comes back as an absolute one, in the
    // answer and in `file` alike.
    EXPECT_EQ(answer, (Map{{"cwd", workspace.toStdString()},
                           {"path", path},
                           {"mode", "file"},
                           {"directory", nullptr},
                           {"file", Map{{"path", path},
                                        {"content", "dm9pZCBtYWluKCkge30="},
                                        {"encoding", "base64"},
                                        {"mimeType", "text/plain"},
                                        {"mime", "text/plain"},
                                        {"size", 14},
                                        {"kind", "binary"}}},
                           {"error", nullptr}}));
    // An empty file is a successful read of size 0, not a failure.
    EXPECT_EQ(file({{"path", "empty.txt"}}).at("file").at("size"), 0);
    EXPECT_EQ(file({{"path", "file://" + (workspace + u"/src/app.dart"_s).toStdString()}})
                  .at("file")
                  .at("size"),
              14);
}

TEST_F(WorkspaceReadsTest, EveryFailureGivesTheSameSmallAnswer) {
    // The link's own path stays inside the workspace, so a check of the path text alone would let
    // it through.
    ASSERT_TRUE(QFile::link(m_dir.path() + u"/secret.txt"_s, workspace + u"/leak.txt"_s));
    // The `maxBytes` cases cover zero, one byte over 2 MiB, a number sent as text, and 5 for a
    // 14-byte file, which is refused rather than cut short. An empty `agentId` is refused too, not
    // read as if it were absent.
    const std::vector<Map> cases = {
        {{"path", "../secret.txt"}},
        {{"path", "."}},
        {{"path", "leak.txt"}},
        {{"path", "missing.txt"}},
        {{"path", "src"}},
        {{"path", "src/app.dart"}, {"maxBytes", 0}},
        {{"path", "src/app.dart"}, {"maxBytes", 2'097'153}},
        {{"path", "src/app.dart"}, {"maxBytes", "100"}},
        {{"path", "src/app.dart"}, {"maxBytes", 5}},
        {{"path", "src/app.dart"}, {"agentId", ""}},
        {{"path", "src/app.dart"}, {"agentId", "no-such-agent"}},
        {{"path", 7}},
    };
    for (const Map& request : cases)
        EXPECT_EQ(file(request), unavailable) << platform::dumpJson(request);
    // The folder and the file both exist here, and the path has no `..` in it; only the
    // unregistered `cwd` makes this fail.
    Map elsewhere{{"mode", "file"}, {"cwd", m_dir.path().toStdString()}, {"path", "secret.txt"}};
    EXPECT_EQ(*await(hub->handle("file_explorer_request", elsewhere, "phone-a")), unavailable)
        << "not a workspace the desktop knows";
}

TEST_F(WorkspaceReadsTest, GathersTheVocabularyOfARegisteredProjectOnly) {
    // No agent is stored under this id, so the project id has to find the workspace. It carries
    // the root path in lower case, while `cwd` keeps its case. The terms come in rank order: the
    // manifest's name, the folder's name, then the dependency.
    const Map byRoot = vocabulary({{"agentId", "local-draft-1"},
                                   {"projectId", "codex-root:" + workspace.toLower().toStdString()},
                                   {"cwd", workspace.toStdString()}});
    EXPECT_EQ(byRoot, (Map{{"vocabularyVersion", 1},
                           {"terms", json::array{Map{{"text", "shop"}, {"weight", 4}},
                                                 Map{{"text", "web shop"}, {"weight", 4}},
                                                 Map{{"text", "React"}, {"weight", 4}}}}}));
    const Map failed{{"vocabularyVersion", 1},
                     {"terms", json::array()},
                     {"vocabularyError", "speech_workspace_unavailable"}};
    // A registered `cwd` doesn't make up for an unknown project id.
    EXPECT_EQ(vocabulary({{"projectId", "project:unknown"}, {"cwd", workspace.toStdString()}}),
              failed);
    EXPECT_EQ(vocabulary({{"agentId", "no-such-agent"}}), failed);
    EXPECT_EQ(vocabulary({{"projectId", "x"}, {"cwd", "relative/path"}}), failed);
}

TEST_F(WorkspaceReadsTest, AnUnreadableImageQueryAnswersInvalidImage) {
    // The image entry comes second in `providers` and still selects the image read. The query is
    // valid JSON, but an array where an object is needed.
    Map message{{"providers", json::array{"pelvaro-apns", "pelvaro-images"}}, {"query", "[1]"}};
    EXPECT_EQ(*await(hub->handle("fetch_recent_provider_sessions_request", message, "phone-a")),
              (Map{{"imageVersion", 1}, {"imageError", "invalid_image"}}));
    // This query has the right form, so it gets as far as the agent lookup and fails there with a
    // different error.
    message["query"] = platform::dumpJson(
        Map{{"agentId", "no-such-agent"}, {"action", "describe"}, {"source", "a.png"}});
    EXPECT_EQ(*await(hub->handle("fetch_recent_provider_sessions_request", message, "phone-a")),
              (Map{{"imageVersion", 1}, {"imageError", "image_unavailable"}}));
}

TEST_F(WorkspaceReadsTest, AnArchivedAgentsWorkspaceIsServedOnlyToThoseWhoNameTheAgent) {
    const Map failed{{"vocabularyVersion", 1},
                     {"terms", json::array()},
                     {"vocabularyError", "speech_workspace_unavailable"}};
    for (const bool archived : {false, true}) {
        SCOPED_TRACE(archived ? "archived" : "not archived");
        const std::string id = archived ? "archived-agent" : "live-agent";
        const QString folder = QDir(m_dir.path()).filePath(QString::fromStdString(id) + u"-work"_s);
        writeFile(folder + u"/notes.txt"_s, "hello");
        writeFile(folder + u"/package.json"_s, R"({"name":"ledger"})");
        Map record = testing_support::agentRecord(id, "thread-" + id, folder.toStdString());
        if (archived)
            record["archivedAt"] = "2026-11-01T10:00:00.000Z";
        // Put straight into the store: the folder is never registered as a project, so the agent's
        // record is all that makes it known.
        service->store().agents().insertOrAssign(id, record);

        const Map request{{"mode", "file"}, {"cwd", folder.toStdString()}, {"path", "notes.txt"}};
        // While the agent is live, its folder can be read by `cwd` alone. Once it is archived, the
        // same request needs the agent's id.
        const Map unnamed = *await(hub->handle("file_explorer_request", request, "phone-a"));
        if (archived)
            EXPECT_EQ(unnamed, unavailable);
        else
            EXPECT_EQ(unnamed.at("file").at("size"), 5);
        Map named = request;
        named["agentId"] = id;
        EXPECT_EQ(
            (*await(hub->handle("file_explorer_request", named, "phone-a"))).at("file").at("size"),
            5);

        // The vocabulary is only of workspaces in use.
        const Map words = vocabulary({{"agentId", id}});
        // The two terms of the live agent are "ledger" from the manifest and the folder's own
        // name, "live agent work".
        if (archived)
            EXPECT_EQ(words, failed);
        else
            EXPECT_EQ(words.at("terms").as_array().size(), 2u) << platform::dumpJson(words);
    }
}
