/*
 * Runs the legacy owner check against a temporary folder and compares the reason it gives for
 * refusing. Most tests share one path: the fixture writes velmora.pid, verify() hands the folder
 * to a new verifier, and a scripted inspector stands in for the operating system. The scripted
 * answers let a record that passes the file checks end in "legacy_owner_alive", so another reason
 * points to the check that stopped it. The inspector also logs its questions, which shows how far
 * a check went. The remaining tests put the system inspector to work on forked children, real
 * folders and this process itself.
 */
#include "testing/test_main/await.h"
#include "tolvane/codex/legacy_owner_verifier.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using testing_support::await;
using tolvane::codex::LegacyOwnerProof;
using tolvane::codex::LegacyOwnerVerifier;
using tolvane::codex::LegacyProcessInspection;
using tolvane::codex::LegacyProcessInspector;
using tolvane::codex::LegacyProcessState;
using tolvane::codex::SystemLegacyProcessInspector;

namespace {

// Answers as a test chose, and logs what it was asked.
class ScriptedInspector : public LegacyProcessInspector {
public:
    // By default the process lives and its start time is unknown, so a well-formed record of the
    // right host and user ends in "legacy_owner_alive". Tests of the file use that as the sign
    // that the record was accepted.
    LegacyProcessInspection process{LegacyProcessState::alive, std::nullopt};
    // Three answers are possible: true, false, and nullopt for an owner that could not be found
    // out.
    std::optional<bool> owned = true;
    // Filled in call order and never cleared, so an empty list proves that no check so far in the
    // test reached the process question.
    std::vector<std::int64_t> inspected;
    std::vector<QString> folders;

    QCoro::Task<LegacyProcessInspection> inspect(std::int64_t pid) override {
        inspected.push_back(pid);
        co_return process;
    }
    QCoro::Task<std::optional<bool>> directoryOwnedByCurrentUser(QString folder) override {
        folders.push_back(folder);
        co_return owned;
    }
};

// The same instant as the default start time in fields(), so offsets from it read as seconds
// before or after the recorded start.
const QDateTime startedAt = QDateTime::fromString(u"2026-12-01T10:00:00Z"_s, Qt::ISODate);

class LegacyOwnerVerifierTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    QString folder() const { return m_dir.path(); }

    // WriteOnly truncates, so a second call replaces the record instead of adding to it. The file
    // closes when the function returns, which puts the bytes on disk before the verifier looks.
    void writePidFile(const QByteArray& bytes) {
        QFile file(QDir(folder()).filePath(u"velmora.pid"_s));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    void writeRecord(const std::string& fields) {
        writePidFile(QByteArray::fromStdString("{" + fields + "}"));
    }
    // The arguments are raw JSON text, not values: a string brings its own quotes. So
    // fields("4242") records a number and fields("\"4242\"") a string, which lets a test give a
    // key the wrong type.
    static std::string fields(std::string pid = "4242",
                              std::string started = "\"2026-12-01T10:00:00Z\"",
                              std::string host = "\"desk-1\"", std::string uid = "0") {
        return "\"pid\":" + pid + ",\"startedAt\":" + started + ",\"hostname\":" + host +
               ",\"uid\":" + uid;
    }

    // The verifier is new for each call, but the inspector is shared, so its logs grow over a
    // test. The host is spelled "Desk-1" while the default record says "desk-1", so an accepted
    // default record already depends on letter case being ignored.
    LegacyOwnerProof verify(const QString& path) {
        LegacyOwnerVerifier verifier(m_inspector, u"Desk-1"_s);
        return await(verifier.verify(path));
    }
    // Each use also asserts that the owner was not allowed, so a reason is never compared on a
    // proof that grants access.
    std::string reason() {
        const LegacyOwnerProof proof = verify(folder());
        EXPECT_FALSE(proof.allowed);
        return proof.readOnlyReason;
    }

    QTemporaryDir m_dir;
    std::shared_ptr<ScriptedInspector> m_inspector = std::make_shared<ScriptedInspector>();
};

// Goes from the outside in: an absent folder, a folder without a pid file, a link to the folder,
// then a link in place of the pid file. Only the missing pid file has a reason of its own; the
// others count as an unknown identity.
TEST_F(LegacyOwnerVerifierTest, TheFolderAndThePidFileMustBeTheDaemonsOwn) {
    EXPECT_EQ(verify(QDir(folder()).filePath(u"absent"_s)).readOnlyReason,
              "legacy_owner_identity_unknown");
    EXPECT_EQ(reason(), "legacy_pid_lock_missing");

    // A linked folder is refused before anything inside it is read.
    writeRecord(fields());
    // The link points at the folder that now holds a good record, so the link itself is the only
    // thing left to refuse.
    const QString link = QDir(folder()).filePath(u"link"_s);
    ASSERT_TRUE(QFile::link(folder(), link));
    const LegacyOwnerProof linked = verify(link);
    EXPECT_FALSE(linked.allowed);
    EXPECT_EQ(linked.readOnlyReason, "legacy_owner_identity_unknown");
    // This covers the two calls at the top as well: neither an absent folder nor a missing pid
    // file leads to the question of who owns the folder.
    EXPECT_TRUE(m_inspector->folders.empty());

    // A pid file that is a link, even to a good record beside it, is refused.
    QTemporaryDir other;
    // QFile::link does not replace an existing file, so the regular pid file has to go before a
    // link can take its name.
    ASSERT_TRUE(QFile::remove(QDir(folder()).filePath(u"velmora.pid"_s)));
    QFile outside(QDir(other.path()).filePath(u"velmora.pid"_s));
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.write(QByteArray::fromStdString("{" + fields() + "}"));
    // Closing flushes the record, so the link leads to complete, valid content and not to an empty
    // file that would be refused for another reason.
    outside.close();
    ASSERT_TRUE(QFile::link(outside.fileName(), QDir(folder()).filePath(u"velmora.pid"_s)));
    EXPECT_EQ(reason(), "legacy_owner_identity_unknown");
    EXPECT_TRUE(m_inspector->inspected.empty());
}

TEST_F(LegacyOwnerVerifierTest, APidFileOfMoreThan64KiBIsRefusedAndOneOfExactly64KiBIsRead) {
    std::string record = "{" + fields() + ",\"pad\":\"\"}";
    // The record without padding counts against the limit too: if it were 100 bytes long, 65436
    // bytes of padding would bring it to 65536.
    const std::size_t padding = LegacyOwnerVerifier::maxPidFileBytes - record.size();
    // The text ends in two quotes and a brace, so size() - 2 is the place between the quotes. The
    // padding becomes the value of "pad" and the record stays valid JSON.
    record.insert(record.size() - 2, std::string(padding, 'x'));
    ASSERT_EQ(record.size(), std::size_t(LegacyOwnerVerifier::maxPidFileBytes));
    writePidFile(QByteArray::fromStdString(record));
    // Being told that the owner lives means the whole file was read and parsed; a read cut short
    // would have lost the closing brace.
    EXPECT_EQ(reason(), "legacy_owner_alive");

    // One more byte in the same place gives 65537 bytes of equally valid JSON, so only the size
    // can cause the refusal.
    record.insert(record.size() - 2, "x");
    writePidFile(QByteArray::fromStdString(record));
    EXPECT_EQ(reason(), "legacy_owner_identity_unknown");
}

TEST_F(LegacyOwnerVerifierTest, EachKeyOfThePidFileIsChecked) {
    // A minute ahead leaves room for the cut to whole seconds and for a slow run: the time is
    // still in the future when its row is checked.
    const QString future = QDateTime::currentDateTimeUtc().addSecs(60).toString(Qt::ISODate);
    // The pid rows fix the accepted range at both ends: 0 and 4294967296 are refused, 4294967295
    // is taken. A start time without a zone is accepted, one in the future is not. JSON that
    // parses but has a wrong shape or type gives an unknown identity, while bytes that do not
    // parse at all give an unknown status.
    const struct {
        std::string record;
        const char* reason;
    } cases[] = {
        {"[1]", "legacy_owner_identity_unknown"},
        {"{" + fields("0") + "}", "legacy_owner_identity_unknown"},
        {"{" + fields("4294967296") + "}", "legacy_owner_identity_unknown"},
        {"{" + fields("\"4242\"") + "}", "legacy_owner_identity_unknown"},
        {"{" + fields("4294967295") + "}", "legacy_owner_alive"},
        {"{" + fields("4242", "\"" + future.toStdString() + "\"") + "}",
         "legacy_owner_identity_unknown"},
        {"{" + fields("4242", "\"yesterday\"") + "}", "legacy_owner_identity_unknown"},
        {"{" + fields("4242", "\"2026-12-01T10:00:00\"") + "}", "legacy_owner_alive"},
        {R"({"pid":4242,"startedAt":"2026-12-01T10:00:00Z","uid":0})",
         "legacy_owner_identity_unknown"},
        {"{" + fields("4242", "\"2026-12-01T10:00:00Z\"", "\"other-desk\"") + "}",
         "legacy_host_mismatch"},
        // The host name's letter case does not count.
        {"{" + fields("4242", "\"2026-12-01T10:00:00Z\"", "\"DESK-1\"") + "}",
         "legacy_owner_alive"},
        {"{" + fields("4242", "\"2026-12-01T10:00:00Z\"", "\"desk-1\"", "1000") + "}",
         "legacy_user_identity_unknown"},
        {"{" + fields("4242", "\"2026-12-01T10:00:00Z\"", "\"desk-1\"", "\"0\"") + "}",
         "legacy_owner_identity_unknown"},
        {"{\"pid\":", "legacy_owner_status_unknown"},
        {"\xff\xfe", "legacy_owner_status_unknown"},
    };
    for (const auto& c : cases) {
        writePidFile(QByteArray::fromStdString(c.record));
        EXPECT_EQ(reason(), c.reason) << c.record;
    }
}

// A folder of another user and a folder whose owner cannot be determined end the same way: not
// knowing is treated as not owning.
TEST_F(LegacyOwnerVerifierTest, TheFolderMustBelongToTheCurrentUser) {
    writeRecord(fields());
    m_inspector->owned = false;
    EXPECT_EQ(reason(), "legacy_user_identity_unknown");
    m_inspector->owned = std::nullopt;
    EXPECT_EQ(reason(), "legacy_user_identity_unknown");
    // The owner of the folder as passed in is asked about, and no process.
    ASSERT_EQ(m_inspector->folders.size(), 2u);
    EXPECT_EQ(m_inspector->folders[0], folder());
    // Ownership is settled before the process is looked up, so a failure there ends the check
    // without a process query.
    EXPECT_TRUE(m_inspector->inspected.empty());
}

TEST_F(LegacyOwnerVerifierTest, TheRecordedProcessGivesTheLastReason) {
    writeRecord(fields());
    // The start times are weighed against the recorded 10:00:00. A process created at 09:59:55 may
    // have written the file, so it counts as the owner; one created at 10:00:01 came later, so the
    // id was reused. Without a creation time the process is taken for the owner. Even an absent
    // process does not lead to permission.
    const struct {
        LegacyProcessInspection process;
        const char* reason;
    } cases[] = {
        {{LegacyProcessState::alive, std::nullopt}, "legacy_owner_alive"},
        {{LegacyProcessState::alive, startedAt}, "legacy_owner_alive"},
        {{LegacyProcessState::alive, startedAt.addSecs(-5)}, "legacy_owner_alive"},
        {{LegacyProcessState::alive, startedAt.addSecs(1)}, "legacy_pid_reused"},
        {{LegacyProcessState::absent, std::nullopt}, "legacy_worker_identity_unavailable"},
        {{LegacyProcessState::unknown, std::nullopt}, "legacy_owner_status_unknown"},
    };
    for (const auto& c : cases) {
        m_inspector->process = c.process;
        EXPECT_EQ(reason(), c.reason);
    }
    EXPECT_EQ(m_inspector->inspected.back(), 4242);
}

// An inspector whose query fails is no reason to fail the check.
class FailingInspector : public ScriptedInspector {
public:
    // The co_return after the throw is never reached, but it makes this function a coroutine. The
    // exception therefore travels inside the task and surfaces where the task is awaited; without
    // it the call itself would throw.
    QCoro::Task<LegacyProcessInspection> inspect(std::int64_t) override {
        throw std::runtime_error("no process table");
        co_return LegacyProcessInspection{};
    }
};

// The folder question still gets the inherited answer true, so the check gets as far as the
// failing process query. If verify() let the exception through, the await would throw and no proof
// would come back.
TEST_F(LegacyOwnerVerifierTest, AFailingSystemQueryGivesStatusUnknown) {
    writeRecord(fields());
    LegacyOwnerVerifier verifier(std::make_shared<FailingInspector>(), u"desk-1"_s);
    const LegacyOwnerProof proof = await(verifier.verify(folder()));
    EXPECT_FALSE(proof.allowed);
    EXPECT_EQ(proof.readOnlyReason, "legacy_owner_status_unknown");
}

TEST(SystemLegacyProcessInspectorTest, ThisProcessRunsSinceItsStartAndAReapedOneIsGone) {
    SystemLegacyProcessInspector inspector;
    const LegacyProcessInspection self = await(inspector.inspect(::getpid()));
    EXPECT_EQ(self.state, LegacyProcessState::alive);
    ASSERT_TRUE(self.creationTime.has_value());
    // Boot time counts in whole seconds.
    EXPECT_LE(*self.creationTime, QDateTime::currentDateTimeUtc().addSecs(1));
    // The lower bound only rules out nonsense such as the epoch or the boot time of a long-running
    // machine; it takes for granted that the test process is less than an hour old.
    EXPECT_GT(*self.creationTime, QDateTime::currentDateTimeUtc().addSecs(-3600));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which skips exit handlers and stream flushing, so the copy
    // of the test process neither runs further tests nor prints buffered output twice.
    if (child == 0)
        ::_exit(0);
    // Exited but not yet collected: it runs no more.
    ASSERT_TRUE(testing_support::spinUntil(
        [&] { return await(inspector.inspect(child)).state != LegacyProcessState::alive; }));
    // The wait above stops at any state but alive. This pins it to absent, though the uncollected
    // child still has an entry in the process table.
    EXPECT_EQ(await(inspector.inspect(child)).state, LegacyProcessState::absent);
    int status = 0;
    // Collecting the child removes that entry, so the next query covers an id the system no longer
    // knows.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(await(inspector.inspect(child)).state, LegacyProcessState::absent);

    // These ids must be turned away before a system call sees them: to kill(), 0 and -1 mean
    // groups of processes, and 4294967296 cut to 32 bits would become 0.
    for (std::int64_t pid : {std::int64_t(0), std::int64_t(-1), std::int64_t(4'294'967'296)}) {
        const LegacyProcessInspection none = await(inspector.inspect(pid));
        EXPECT_EQ(none.state, LegacyProcessState::unknown);
        EXPECT_FALSE(none.creationTime.has_value());
    }
}

TEST(SystemLegacyProcessInspectorTest, AFolderIsOwnedByItsCreatorAndAMissingOneByNobodyKnown) {
    SystemLegacyProcessInspector inspector;
    QTemporaryDir dir;
    EXPECT_EQ(await(inspector.directoryOwnedByCurrentUser(dir.path())), std::optional<bool>(true));
    EXPECT_EQ(await(inspector.directoryOwnedByCurrentUser(dir.filePath(u"absent"_s))),
              std::nullopt);
    // A folder of somebody else is needed. For an ordinary user the root folder serves; root owns
    // that one, so it gives away a folder of its own instead, which only a privileged user may do.
    if (::geteuid() != 0) {
        EXPECT_EQ(await(inspector.directoryOwnedByCurrentUser(u"/"_s)), std::optional<bool>(false));
    } else {
        QTemporaryDir other;
        ASSERT_EQ(::chown(QFile::encodeName(other.path()).constData(), 12345, 12345), 0);
        EXPECT_EQ(await(inspector.directoryOwnedByCurrentUser(other.path())),
                  std::optional<bool>(false));
    }
}

// The whole check over this machine's own answers: a pid file that names this very process.
TEST_F(LegacyOwnerVerifierTest, OverTheSystemInspectorARunningRecordedProcessIsAliveOrReused) {
    // The host matches the default in fields(), so the outcome rests on the pid and start time
    // alone.
    LegacyOwnerVerifier verifier(tolvane::codex::systemLegacyProcessInspector(), u"desk-1"_s);
    const std::string pid = std::to_string(::getpid());
    // Milliseconds matter here. If the process began at 10:00:00.400 and the record were cut from
    // 10:00:00.700 to 10:00:00, the process would seem younger than its own file and count as
    // reused.
    writeRecord(fields(
        pid,
        "\"" + QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString() + "\""));
    EXPECT_EQ(await(verifier.verify(folder())).readOnlyReason, "legacy_owner_alive");
    // The daemon wrote its file long before this process began: the id was reused.
    writeRecord(fields(pid, "\"2000-01-01T00:00:00Z\""));
    EXPECT_EQ(await(verifier.verify(folder())).readOnlyReason, "legacy_pid_reused");
}

} // namespace
