/*
 * Checks how agent files in a legacy folder become read-only agents of the session service, and
 * what the import refuses, warns about or cuts short. Most cases write files, start the service
 * and then read its store and importWarnings; a second import on the same service shows the
 * counts, where agents already stored come back as existing. Later cases hand the import a
 * measuring file system, compare its projects with the registry's, and follow the ownership check
 * that updates an imported agent's readOnlyReason.
 */
#include "tests/tolvane/session/legacy_import_fixture.h"

#include "platform/file_system.h"
#include "platform/text.h"
#include "testing/fake_file_system/host_file_system_view.h"
#include "tolvane/codex/legacy_owner_verifier.h"
#include "tolvane/session/project_registry.h"

using namespace Qt::StringLiterals;

namespace session_testing {
namespace {

using LegacyImportTest = LegacyImportFixture;

// The import records a legacy folder with links followed, and a temporary folder may itself be
// reached through one, so the expected path has to be resolved the same way.
std::string resolved(const QString& path) {
    return QDir(path).canonicalPath().toStdString();
}

// Covers two states in turn: at the start the legacy folder does not exist, and for the second
// import it exists but holds no agents folder.
TEST_F(LegacyImportTest, AMissingLegacyFolderOrOneWithoutAgentsImportsNothingAndWarnsOfNothing) {
    startService();
    EXPECT_TRUE(m_service->importWarnings().empty());
    ASSERT_TRUE(QDir().mkpath(legacyFolder()));
    const auto result = importAgain();
    EXPECT_EQ(result.imported + result.existing + result.running + result.invalid, 0);
    EXPECT_TRUE(result.warnings.empty());
    EXPECT_EQ(m_service->store().agents().size(), 0u);
}

TEST_F(LegacyImportTest, AnAgentImportsReadOnlyWithItsProjectAndOrigin) {
    // The overrides exercise the conversions. The cwd loses its "/./" and trailing slash;
    // createdAt is a number of seconds, so 1'700'000'000 becomes 2023-11-14T22:13:20; the null
    // lastModeId gives way to the config's modeId; and the runtimeInfo model wins over the
    // config's.
    writeAgent(u"one.json"_s,
               legacyAgent("agent-1", {{"cwd", "/Work/Projects/./alpha/"},
                                       {"createdAt", 1'700'000'000},
                                       {"lastUserMessageAt", "2026-11-01T09:00:00Z"},
                                       {"lastModeId", nullptr},
                                       {"config", Map{{"modeId", "full-access"},
                                                      {"model", "gpt-config"},
                                                      {"thinkingOptionId", "high"},
                                                      {"featureValues", Map{{"fast_mode", true}}}}},
                                       {"runtimeInfo", Map{{"model", "gpt-runtime"}}}}));
    startService();
    const Map& record = m_service->agent("agent-1");
    // The id is computed from the cleaned path, so it matches only if the import cleans the cwd
    // before deriving the project.
    const std::string projectId = tolvane::session::projectIdFor(u"/Work/Projects/alpha"_s);
    const Map expected{
        {"id", "agent-1"},
        {"provider", "codex"},
        {"cwd", "/Work/Projects/alpha"},
        {"projectId", projectId},
        {"title", "legacy agent-1"},
        {"createdAt", "2023-11-14T22:13:20.000Z"},
        {"updatedAt", "2026-11-01T10:00:00.000Z"},
        {"lastUserMessageAt", "2026-11-01T09:00:00.000Z"},
        {"archivedAt", nullptr},
        {"status", "idle"},
        {"activeTurn", nullptr},
        {"pendingPermissions", json::array{}},
        {"currentModeId", "full-access"},
        {"readOnly", true},
        {"legacyControlPending", true},
        {"readOnlyReason", "legacy_owner_confirmation_required"},
        {"model", "gpt-runtime"},
        {"thinkingOptionId", "high"},
        {"availableModes", json::array{}},
        {"features", json::array{Map{{"id", "fast_mode"}, {"value", true}}}},
        {"persistence", Map{{"nativeHandle", "thread-agent-1"}, {"sessionId", "thread-agent-1"}}}};
    // Comparing the whole record as text also catches a field too many or one left out, which
    // checks of single fields would miss.
    EXPECT_EQ(platform::dumpJson(record), platform::dumpJson(expected));
    const Map* project = m_service->store().projects().find(projectId);
    ASSERT_NE(project, nullptr);
    EXPECT_EQ(project->at("projectRootPath"), "/Work/Projects/alpha");
    EXPECT_EQ(project->at("projectDisplayName"), "alpha");
    // The origin is kept in a store of its own and not in the agent record, which is why the
    // comparison above does not show it.
    EXPECT_EQ(*m_service->store().legacyOrigins().find("agent-1"), resolved(legacyFolder()));
    EXPECT_TRUE(m_service->importWarnings().empty());

    // Saved at once: a later start finds it and counts it as existing.
    closeService();
    startService();
    EXPECT_EQ(m_service->agent("agent-1").at("readOnlyReason"),
              "legacy_owner_confirmation_required");
    const auto again = importAgain();
    EXPECT_EQ(again.imported, 0);
    EXPECT_EQ(again.existing, 1);
}

TEST_F(LegacyImportTest, FilesThatBreakARuleCountAsInvalidAndTheOthersStillImport) {
    // Each row breaks one rule of a file that would otherwise import. The lengths of 201 are one
    // past the limit; longest-id.json below shows that 200 is still accepted for both the id and
    // the thread.
    const struct {
        const char* name;
        Map overrides;
    } invalid[] = {
        {"provider", {{"provider", "claude"}}},
        {"long-id", {{"id", std::string(201, 'a')}}},
        {"dotted-id", {{"id", "a.b"}}},
        {"relative-cwd", {{"cwd", "projects/alpha"}}},
        {"no-thread", {{"persistence", Map{{"nativeHandle", nullptr}}}}},
        {"long-thread", {{"persistence", Map{{"nativeHandle", std::string(201, 't')}}}}},
        {"no-persistence", {{"persistence", "thread"}}},
    };
    for (const auto& c : invalid)
        writeAgent(QString::fromLatin1(c.name) + u".json"_s, legacyAgent(c.name, c.overrides));
    writeFile(u"not-json.json"_s, "{\"provider\":");
    // One byte more than the largest file the import accepts.
    writeFile(u"too-large.json"_s,
              QByteArray(tolvane::session::LegacyImport::maxFileBytes + 1, ' '));
    writeFile(u"notes.txt"_s, "ignored");
    // Odd optional values do not make a file invalid. Without a nativeHandle the sessionId fills
    // both persistence fields, an array in place of the feature map leaves fast_mode false, and a
    // title that is not a string gets the fallback title.
    writeAgent(u"session-only.json"_s,
               legacyAgent("session-only", {{"persistence", Map{{"sessionId", "thread-s"}}},
                                            {"config", Map{{"featureValues", json::array{}}}},
                                            {"title", 42}}));
    writeAgent(u"longest-id.json"_s,
               legacyAgent(std::string(200, 'b'),
                           {{"persistence", Map{{"nativeHandle", std::string(200, 't')}}}}));
    startService();

    EXPECT_EQ(m_service->store().agents().size(), 2u);
    const Map& sessionOnly = m_service->agent("session-only");
    EXPECT_EQ(sessionOnly.at("persistence"),
              (Map{{"nativeHandle", "thread-s"}, {"sessionId", "thread-s"}}));
    EXPECT_EQ(sessionOnly.at("features"),
              (json::array{Map{{"id", "fast_mode"}, {"value", false}}}));
    EXPECT_EQ(sessionOnly.at("title"), "Codex 会话");
    EXPECT_EQ(sessionOnly.at("model"), nullptr);
    // Nine refused files still give a single warning, so the list holds distinct codes and not one
    // entry per file.
    EXPECT_EQ(m_service->importWarnings(), std::vector<std::string>{"legacy_metadata_unavailable"});
    // The seven rows of the table plus not-json.json and too-large.json. notes.txt is passed over
    // without being counted, and the two agents that imported count as existing.
    EXPECT_EQ(importAgain().invalid, 9);
}

TEST_F(LegacyImportTest, TitlesAreCutAt500UnitsWithoutSplittingASurrogatePair) {
    writeAgent(u"long.json"_s, legacyAgent("long", {{"title", std::string(600, 'x')}}));
    // U+1F600 is a surrogate pair whose second half would be the 501st unit.
    writeAgent(u"pair.json"_s,
               legacyAgent("pair", {{"title", std::string(499, 'y') + "\xF0\x9F\x98\x80" + "z"}}));
    writeAgent(u"metadata.json"_s,
               legacyAgent("metadata", {{"runtimeInfo", Map{{"model", std::string(501, 'm')}}},
                                        {"config", Map{{"model", "gpt-config"}}}}));
    startService();
    EXPECT_EQ(m_service->agent("long").at("title"), json::value(std::string(500, 'x')));
    // The title is 499 + 2 + 1 = 502 units. A cut at exactly 500 would keep the first half of the
    // pair alone, so the cut moves back to 499 and drops the whole character.
    const auto& pair = m_service->agent("pair").at("title").as_string();
    EXPECT_EQ(std::string(pair), std::string(499, 'y'));
    EXPECT_TRUE(platform::isValidUtf8(pair));
    // A model name past 500 units is no metadata, and the config's is not tried instead.
    EXPECT_EQ(m_service->agent("metadata").at("model"), nullptr);
}

// The "tie" files keep the default updatedAt of legacyAgent, which makes them equal. They also lie
// one folder down, so the test shows that this level is read too.
TEST_F(LegacyImportTest, OfTwoFilesOfOneIdTheLaterUpdateWinsAndAnEqualOneKeepsTheFirstListed) {
    writeAgent(u"a.json"_s, legacyAgent("same", {{"title", "older"},
                                                 {"updatedAt", "2026-11-01T10:00:00.000Z"}}));
    writeAgent(u"b.json"_s, legacyAgent("same", {{"title", "newer"},
                                                 {"updatedAt", "2026-11-02T10:00:00.000Z"}}));
    writeAgent(u"sub/c.json"_s, legacyAgent("tie", {{"title", "c"}}));
    writeAgent(u"sub/d.json"_s, legacyAgent("tie", {{"title", "d"}}));
    // A file two levels down is not the daemon's.
    writeAgent(u"sub/deeper/e.json"_s, legacyAgent("deep"));
    startService();
    EXPECT_EQ(m_service->agent("same").at("title"), "newer");
    // The host decides the order of a listing, so the test asks for it and does not assume that
    // c.json comes before d.json.
    const auto listed =
        platform::hostFileSystem().listFolder(QDir(agentsFolder()).filePath(u"sub"_s));
    QString first;
    for (const auto& entry : listed)
        if (entry.name.endsWith(u".json"_s)) {
            first = entry.name;
            break;
        }
    EXPECT_EQ(m_service->agent("tie").at("title"), first == u"c.json"_s ? "c" : "d");
    EXPECT_EQ(m_service->store().agents().find("deep"), nullptr);
    // Neither a duplicate id nor a file that lies too deep is reported as a problem.
    EXPECT_TRUE(m_service->importWarnings().empty());
}

TEST_F(LegacyImportTest, LinksNeverLeadTheImportOutOfTheLegacyFolder) {
    QTemporaryDir outside;
    QFile stray(QDir(outside.path()).filePath(u"stray.json"_s));
    ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
    // The stray file is a complete agent that would import from inside the folder, so the link is
    // the only reason for it to be left out.
    stray.write(QByteArray::fromStdString(platform::dumpJson(legacyAgent("stray"))));
    stray.close();
    // This also creates the agents folder, which has to exist before the links can be placed in
    // it.
    writeAgent(u"own.json"_s, legacyAgent("own"));
    ASSERT_TRUE(QFile::link(outside.path(), QDir(agentsFolder()).filePath(u"elsewhere"_s)));
    ASSERT_TRUE(QFile::link(stray.fileName(), QDir(agentsFolder()).filePath(u"linked.json"_s)));
    startService();
    EXPECT_NE(m_service->store().agents().find("own"), nullptr);
    EXPECT_EQ(m_service->store().agents().find("stray"), nullptr);

    // A legacy folder or an agents folder that is itself a link imports nothing.
    const QString linkedHome = QDir(m_legacyParent.path()).filePath(u"linked-home"_s);
    ASSERT_TRUE(QFile::link(legacyFolder(), linkedHome));
    // The link points to the same folder that was just imported, yet it is refused as a whole and
    // counted as one invalid item.
    auto viaLink = await(m_service->legacyImport().migrateLegacyHome(linkedHome));
    EXPECT_EQ(viaLink.invalid, 1);
    EXPECT_EQ(viaLink.warnings, std::vector<std::string>{"legacy_metadata_unavailable"});

    QTemporaryDir other;
    // Here the home is a real folder and only its agents entry is a link.
    ASSERT_TRUE(QFile::link(agentsFolder(), QDir(other.path()).filePath(u"agents"_s)));
    auto linkedAgents = await(m_service->legacyImport().migrateLegacyHome(other.path()));
    EXPECT_EQ(linkedAgents.invalid, 1);
    // The agent "own" is already stored, so a followed link would count it as existing and not as
    // imported; the sum covers both.
    EXPECT_EQ(linkedAgents.imported + linkedAgents.existing, 0);
}

TEST_F(LegacyImportTest, AnAgentsFolderThatCannotBeListedWarnsAndTheServiceStarts) {
    ASSERT_TRUE(QDir().mkpath(legacyFolder()));
    // A plain file takes the place of the agents folder, so the path exists but cannot be listed.
    QFile agents(agentsFolder());
    ASSERT_TRUE(agents.open(QIODevice::WriteOnly));
    agents.write("not a folder");
    agents.close();
    startService();
    EXPECT_EQ(m_service->importWarnings(), std::vector<std::string>{"legacy_metadata_unavailable"});
    // The warning from the start is also handed to clients, in the reply to the running catalog
    // request.
    const Map catalog = runningCatalog();
    EXPECT_EQ(catalog.at("warnings").as_array().at(0), "legacy_metadata_unavailable");
}

TEST_F(LegacyImportTest, BusyAgentsImportIdleWithAWarningAndAWalkPast10000EntriesStops) {
    // The two files are busy in different ways, one by its last status and one by an open
    // permission question. Both lead to the same code, which is listed once.
    writeAgent(u"a-running.json"_s, legacyAgent("running", {{"lastStatus", "running"}}));
    writeAgent(u"a-asking.json"_s, legacyAgent("asking", {{"requiresAttention", true},
                                                          {"attentionReason", "permission"}}));
    startService();
    EXPECT_EQ(m_service->importWarnings(),
              std::vector<std::string>{"legacy_running_ownership_unconfirmed"});
    ASSERT_EQ(m_service->store().agents().size(), 2u);
    for (const auto& [id, record] : m_service->store().agents())
        EXPECT_EQ(record.at("status"), "idle");

    // Which entries a cut walk still met depends on the order the folder lists in; the cut
    // itself does not.
    for (int i = 0; i < tolvane::session::LegacyImport::maxEntries; ++i)
        writeFile(u"filler-%1.txt"_s.arg(i), {});
    const auto again = importAgain();
    // Stops the test here on an empty list, as front() on an empty vector is undefined.
    ASSERT_FALSE(again.warnings.empty());
    EXPECT_EQ(again.warnings.front(), "legacy_metadata_too_large");
}

// Hands the walk the host's folders and keeps the longest listing it read.
class ListingMeter final : public testing_support::HostFileSystemView {
public:
    // Both ways of listing are measured, so a walk that used the unbounded one on a large folder
    // would show up as a listing past the limit.
    std::vector<platform::FolderEntry> listFolder(const QString& path) const override {
        return measured(host().listFolder(path));
    }
    std::vector<platform::FolderEntry> listFolderFirst(const QString& path,
                                                       std::size_t maxEntries) const override {
        return measured(host().listFolderFirst(path, maxEntries));
    }

    std::size_t longestListing() const { return m_longest; }

private:
    std::vector<platform::FolderEntry> measured(std::vector<platform::FolderEntry> entries) const {
        m_longest = std::max(m_longest, entries.size());
        return entries;
    }

    // Mutable because the overridden listing methods are const.
    mutable std::size_t m_longest = 0;
};

TEST_F(LegacyImportTest, TheWalkReadsNoFurtherThanItsLimitAtTheTopOrOneLevelDown) {
    constexpr int limit = tolvane::session::LegacyImport::maxEntries;
    // The first pass puts the fillers directly in the agents folder, the second in a folder below
    // it, so the limit is tested at both levels.
    for (const QString& folder : {u""_s, u"nested/"_s}) {
        SCOPED_TRACE(folder.toStdString());
        startService();
        // Clears what the previous pass left. On the first pass the folder does not exist yet, and
        // removeRecursively reports success for that too.
        ASSERT_TRUE(QDir(agentsFolder()).removeRecursively());
        writeAgent(u"agent.json"_s, legacyAgent("top"));
        // With 50 entries more than the limit, a full listing is clearly longer than the limit + 1
        // allowed below.
        for (int i = 0; i < limit + 50; ++i)
            writeFile(u"%1filler-%2.txt"_s.arg(folder).arg(i), {});
        ListingMeter meter;
        // A separate import over the same service, so that only its own walk goes through the
        // meter.
        tolvane::session::LegacyImport import(*m_service, meter);
        const auto result = await(import.migrateLegacyHome(legacyFolder()));
        EXPECT_EQ(result.warnings, std::vector<std::string>{"legacy_metadata_too_large"});
        // The one entry past the limit is what tells the walk that it was cut.
        EXPECT_LE(meter.longestListing(), std::size_t(limit) + 1);
        closeService();
    }
}

TEST_F(LegacyImportTest, ALegacyAgentSharesTheProjectThatTheRegistryKeepsForItsFolder) {
    QTemporaryDir projects;
    ASSERT_TRUE(projects.isValid());
    // The path is made canonical before it is written as the cwd, so a link on the way to the
    // temporary folder cannot make the import and the registry see two different paths.
    const QString folder = QDir(QDir(projects.path()).canonicalPath()).filePath(u"Mixed-Case"_s);
    ASSERT_TRUE(QDir().mkpath(folder));
    writeAgent(u"one.json"_s, legacyAgent("one", {{"cwd", folder.toStdString()}}));
    startService();
    // Counted after the import, so it already includes the agent's project; registering the same
    // folder must find that one and add none.
    const std::size_t before = m_service->store().projects().size();
    const Map registered = await(m_service->registerProject(folder));
    EXPECT_EQ(m_service->agent("one").at("projectId"), registered.at("projectId"));
    EXPECT_EQ(m_service->store().projects().size(), before);
}

TEST_F(LegacyImportTest, EachRunningCatalogChecksTheOwnersAndAnnouncesOnlyAChangedReason) {
    writeAgent(u"one.json"_s, legacyAgent("one"));
    // The real verifier replaces the fixture's fake, and this must happen before startService
    // hands it to the service. The test writes no lock file, which is what the expected reason
    // reports.
    m_verifier = std::make_shared<tolvane::codex::LegacyOwnerVerifier>(
        tolvane::codex::systemLegacyProcessInspector(), u"desk-1"_s);
    startService();
    // Needs a running service, so it begins after the import, while the agent still has the reason
    // legacy_owner_confirmation_required. The first catalog changes that reason and gives one
    // event.
    EventLog events(*m_service);
    runningCatalog();
    ASSERT_TRUE(
        testing_support::spinUntil([&] { return !events.payloads("agent_update").empty(); }));
    const auto updates = events.payloads("agent_update");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].at("agent").at("readOnlyReason"), "legacy_pid_lock_missing");
    EXPECT_EQ(m_service->agent("one").at("readOnlyReason"), "legacy_pid_lock_missing");
    EXPECT_EQ(m_service->agent("one").at("readOnly"), true);

    events.clear();
    runningCatalog();
    // The absence of an event can only be shown by waiting a while for one.
    testing_support::spinFor(50ms);
    EXPECT_TRUE(events.payloads("agent_update").empty());

    // Saved: a restart keeps the reason.
    closeService();
    startService();
    EXPECT_EQ(m_service->agent("one").at("readOnlyReason"), "legacy_pid_lock_missing");
}

TEST_F(LegacyImportTest, AnAgentWithoutALegacyOriginIsAnsweredWithoutTheVerifier) {
    startService();
    Map record = testing_support::agentRecord("plain", "thread-p", "/work");
    record["legacyControlPending"] = true;
    record["readOnlyReason"] = "legacy_owner_confirmation_required";
    // Writing the record straight into the store skips the import, so no legacy origin is recorded
    // for this agent although its fields look like those of an imported one.
    m_service->store().agents().insertOrAssign("plain", record);
    const auto proof = await(m_service->verifyLegacyOwnership("plain"));
    EXPECT_FALSE(proof.allowed);
    EXPECT_EQ(proof.readOnlyReason, "legacy_worker_identity_unavailable");
    // The refusal is only returned: the stored reason stays as it was and differs from the one in
    // the proof.
    EXPECT_EQ(m_service->agent("plain").at("readOnlyReason"), "legacy_owner_confirmation_required");
    // The cast finds the fake because this test leaves the fixture's default verifier in place.
    auto* fake = dynamic_cast<testing_support::FakeLegacyOwnerVerifier*>(m_verifier.get());
    EXPECT_TRUE(fake->asked().empty());
    // An unknown id is an error with its own code, not a proof that refuses.
    EXPECT_EQ(
        testing_support::failureCode([&] { await(m_service->verifyLegacyOwnership("none")); }),
        "agent_not_found");
}

} // namespace
} // namespace session_testing
