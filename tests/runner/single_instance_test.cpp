/*
 * Checks how a first instance claims a folder, and how later ones find it taken and ask it to show
 * its window. Each test gets a fresh temporary folder as the runtime folder, so claims of
 * different tests never meet. claimShowing() stands for the first instance and ask() for a later
 * one; both live in this process and on one event loop, so ask() has to spin that loop until the
 * outcome arrives. A second fixture repeats the exchange with a folder path too long for a socket.
 */
#include "runner/single_instance.h"
#include "testing/test_main/await.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using runner::ActivationOutcome;
using testing_support::spinUntil;
using testing_support::waitFor;

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    runner::SingleInstanceOptions options() const { return {.folder = m_folder}; }
    // The first instance, which shows its window at once for each request.
    std::unique_ptr<runner::SingleInstance> claimShowing(int& activations) const {
        auto claim = runner::SingleInstance::claim(options());
        if (claim)
            claim->serve([&activations](const std::function<void()>& shown) {
                // The counter is held by reference, so a test declares it before the instance and
                // it outlives the callback.
                ++activations;
                shown();
            });
        return claim;
    }
    // Asks as a later instance would; how the request ended.
    std::optional<runner::ActivationOutcome> ask() {
        std::optional<runner::ActivationOutcome> outcome;
        runner::SingleInstance::requestActivation(
            options(), [&outcome](runner::ActivationOutcome ended) { outcome = ended; });
        // A fatal assertion can't be used in a function that returns a value. If the wait runs
        // out, the empty optional compares unequal to every outcome and the caller's check fails
        // too.
        EXPECT_TRUE(waitFor([&] { return outcome.has_value(); }));
        return outcome;
    }

    // Must stay above m_folder, whose initializer reads the path: members are initialized in the
    // order of declaration.
    QTemporaryDir m_dir;
    QString m_folder = m_dir.path();
};

// A runtime folder deeper than a socket's path may be, and a temporary folder of the test's own.
class DeepRuntimeFolderTest : public SingleInstanceTest {
protected:
    void SetUp() override {
        SingleInstanceTest::SetUp();
        // The name alone takes 120 bytes, so the path passes the 108 checked below wherever the
        // temporary folder lies.
        m_folder = m_dir.filePath(QString(120, u'r'));
        ASSERT_TRUE(QDir().mkpath(m_folder));
        m_temporary = m_dir.filePath(QStringLiteral("tmp"));
        ASSERT_TRUE(QDir().mkpath(m_temporary));
        m_previousTemporary = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(m_temporary));
    }
    void TearDown() override {
        // A null value means the variable was unset, not empty, so it has to be removed again. The
        // environment is shared by the whole process, and a value left behind would reach later
        // tests.
        if (m_previousTemporary.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", m_previousTemporary);
    }
    QString privateFolder() const {
        return m_temporary + QStringLiteral("/brismal-") + QString::number(getuid());
    }

    QString m_temporary;
    QByteArray m_previousTemporary;
};

TEST_F(SingleInstanceTest, ALaterInstanceFindsTheFirstAndAsksItToShowItsWindow) {
    int activations = 0;
    auto first = claimShowing(activations);
    ASSERT_NE(first, nullptr);
    // The claim is refused even inside the same process, so no child process is needed to play the
    // later instance.
    EXPECT_EQ(runner::SingleInstance::claim(options()), nullptr);
    EXPECT_EQ(ask(), ActivationOutcome::shown);
    EXPECT_EQ(ask(), ActivationOutcome::shown);
    EXPECT_EQ(activations, 2);

    // Once the first has ended, the next one claims the instance.
    first.reset();
    EXPECT_EQ(ask(), ActivationOutcome::unreachable);
    auto next = runner::SingleInstance::claim(options());
    EXPECT_NE(next, nullptr);
}

TEST_F(SingleInstanceTest, ASocketLeftByAnEndedInstanceDoesNotHoldTheClaim) {
    // An ordinary file takes the socket's place, at the very path where the first instance will
    // want to listen.
    QFile leftover(runner::InstanceLock::serverName(options().name, m_dir.path()));
    ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
    leftover.close();
    int activations = 0;
    auto first = claimShowing(activations);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ask(), ActivationOutcome::shown);
    EXPECT_EQ(activations, 1);
}

TEST_F(SingleInstanceTest, ALaterInstanceThatReachesNoneHearsSoFromTheLoop) {
    // The lock is held, but nothing listens: the failure comes at once, and must still reach a
    // caller whose loop has not started yet.
    auto first = runner::InstanceLock::tryAcquire(options().name, m_folder);
    ASSERT_NE(first, nullptr);
    std::optional<ActivationOutcome> outcome;
    runner::SingleInstance::requestActivation(
        options(), [&outcome](ActivationOutcome ended) { outcome = ended; });
    // The callback may not run inside requestActivation() itself, even though the failure is
    // already known.
    EXPECT_FALSE(outcome.has_value());
    ASSERT_TRUE(spinUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(outcome, ActivationOutcome::unreachable);
}

TEST_F(DeepRuntimeFolderTest, TheFirstInstanceListensInAPrivateFolderOfTheUsersOwn) {
    ASSERT_GT(QFile::encodeName(m_folder).size(), 108);
    int activations = 0;
    auto first = claimShowing(activations);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ask(), ActivationOutcome::shown);
    EXPECT_EQ(activations, 1);

    const QString server = runner::InstanceLock::serverName(options().name, m_folder);
    EXPECT_TRUE(server.startsWith(privateFolder() + u'/')) << server.toStdString();
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(privateFolder()).constData(), &info), 0);
    // The mask drops the file type bits. What is left, 0700, gives the user full access and group
    // and others none.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Another runtime folder meets another instance.
    EXPECT_NE(runner::InstanceLock::serverName(options().name, m_folder + QStringLiteral("2")),
              server);
}

TEST_F(DeepRuntimeFolderTest, AFolderThatOthersMayEnterIsNotUsed) {
    ASSERT_TRUE(QDir().mkpath(privateFolder()));
    // Qt's flags use one hex digit each for owner, user, group and others, so 0x7777 lets everyone
    // read, write and enter.
    ASSERT_TRUE(QFile::setPermissions(privateFolder(), QFileDevice::Permissions(0x7777)));
    int activations = 0;
    auto first = claimShowing(activations);
    // The claim still succeeds, since holding it does not depend on being reachable; only the
    // request below fails.
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ask(), ActivationOutcome::unreachable);
    EXPECT_TRUE(QDir(privateFolder()).isEmpty());
}

} // namespace
