#include "platform/async/completion.h"
#include "platform/process.h"
#include "testing/test_main/await.h"
#include "tolvane/codex/native_probe.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using testing_support::await;
using testing_support::spinFor;
using testing_support::spinUntil;
using tolvane::codex::runNativeProbe;

namespace {

const QString kTarget = QStringLiteral(PELVARO_PROBE_TARGET);

QStringList steps(std::initializer_list<QString> list) {
    return QStringList(list);
}

class NativeProbeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    QString pidFile() const { return m_dir.filePath(u"pid"_s); }

    // The id the target wrote, once it has written it.
    std::optional<pid_t> targetPid() const {
        QFile file(pidFile());
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        bool ok = false;
        const auto pid = static_cast<pid_t>(file.readAll().toLongLong(&ok));
        return ok ? std::optional<pid_t>(pid) : std::nullopt;
    }

    // The target has been killed and reaped.
    bool targetGone() const {
        const auto pid = targetPid();
        return pid && ::kill(*pid, 0) == -1 && errno == ESRCH;
    }

    QTemporaryDir m_dir;
};

} // namespace

TEST_F(NativeProbeTest, GivesTheOutputOfAProcessThatExitsWithZero) {
    auto output = await(runNativeProbe(kTarget, steps({u"print"_s, u"codex-cli 0.177.3"_s})));
    EXPECT_EQ(output, "codex-cli 0.177.3\n");
}

TEST_F(NativeProbeTest, GivesNoneForANonZeroExit) {
    EXPECT_EQ(await(runNativeProbe(kTarget,
                                   steps({u"print"_s, u"codex-cli 0.177.3"_s, u"exit"_s, u"1"_s}))),
              std::nullopt);
}

TEST_F(NativeProbeTest, SetsTheGivenVariablesOverTheInheritedEnvironment) {
    tolvane::codex::CodexEnvironment environment = {{u"PELVARO_PROBE_VALUE"_s, u"given"_s}};
    auto output = await(runNativeProbe(
        kTarget, steps({u"env"_s, u"PELVARO_PROBE_VALUE"_s, u"env"_s, u"PATH"_s}), environment));
    ASSERT_TRUE(output);
    EXPECT_EQ(*output, "given\n" + qEnvironmentVariable("PATH").toStdString() + "\n");
}

TEST_F(NativeProbeTest, ClosesStandardInputAtOnce) {
    // The target reads its input to the end before printing: without the close it would hang
    // until the time-out.
    EXPECT_EQ(await(runNativeProbe(kTarget, steps({u"drain"_s, u"print"_s, u"done"_s}),
                                   std::nullopt, std::nullopt, 65536, 5s)),
              "done\n");
}

TEST_F(NativeProbeTest, ReplacesMalformedUtf8) {
    EXPECT_EQ(await(runNativeProbe(kTarget, steps({u"byte"_s, u"255"_s, u"print"_s, u"ok"_s}))),
              "\xEF\xBF\xBDok\n");
}

TEST_F(NativeProbeTest, CountsBothStreamsAgainstTheLimit) {
    // Exactly at the limit: the output is whole, standard error is not kept.
    auto atLimit =
        await(runNativeProbe(kTarget, steps({u"out"_s, u"40000"_s, u"err"_s, u"25536"_s})));
    ASSERT_TRUE(atLimit);
    EXPECT_EQ(atLimit->size(), 40000u);
    EXPECT_EQ(atLimit->find_first_not_of('o'), std::string::npos);

    // One byte more gives none at once and ends the process, which would sleep on.
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(await(runNativeProbe(kTarget,
                                   steps({u"pidfile"_s, pidFile(), u"out"_s, u"40000"_s, u"err"_s,
                                          u"25537"_s, u"sleep"_s, u"600000"_s}),
                                   std::nullopt, std::nullopt, 65536, 300s),
                    150s),
              std::nullopt);
    EXPECT_LT(clock.elapsed(), 120000);
    EXPECT_TRUE(spinUntil([&] { return targetGone(); }, 60s));
}

TEST_F(NativeProbeTest, GivesNoneAfterTheTimeOutAndEndsTheProcess) {
    // Long enough for a loaded machine to start the target and let it write its pid file, so
    // that the time-out ends a process that runs.
    EXPECT_EQ(
        await(runNativeProbe(kTarget, steps({u"pidfile"_s, pidFile(), u"sleep"_s, u"30000"_s}),
                             std::nullopt, std::nullopt, 65536, 3s)),
        std::nullopt);
    EXPECT_TRUE(spinUntil([&] { return targetGone(); }, 60s));
}

TEST_F(NativeProbeTest, CancellationGivesNoneAtOnceAndEndsTheProcess) {
    for (bool failed : {false, true}) {
        platform::Completion<void> cancel;
        auto probe = platform::share(
            runNativeProbe(kTarget, steps({u"pidfile"_s, pidFile(), u"sleep"_s, u"600000"_s}),
                           std::nullopt, cancel.future(), 65536, 300s));
        ASSERT_TRUE(spinUntil([&] { return targetPid().has_value(); }));
        EXPECT_FALSE(probe.isDone());
        if (failed)
            cancel.fail(std::runtime_error("closed"));
        else
            cancel.complete();
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(await(probe, 150s), std::nullopt);
        EXPECT_LT(clock.elapsed(), 120000);
        EXPECT_TRUE(spinUntil([&] { return targetGone(); }, 60s));
        QFile::remove(pidFile());
    }
}

TEST_F(NativeProbeTest, StartsNothingWhenCancelledBeforeOrNotNative) {
    platform::Completion<void> cancelled;
    cancelled.complete();
    EXPECT_EQ(await(runNativeProbe(kTarget, steps({u"pidfile"_s, pidFile()}), std::nullopt,
                                   cancelled.future())),
              std::nullopt);

    // A script that would leave a mark if it ran.
    const QString script = m_dir.filePath(u"codex"_s);
    {
        QFile file(script);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\necho $$ > \"$1\"\necho codex-cli 0.177.3\n");
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    }
    EXPECT_EQ(await(runNativeProbe(script, steps({pidFile()}))), std::nullopt);
    EXPECT_EQ(await(runNativeProbe(m_dir.filePath(u"missing"_s), {})), std::nullopt);
    spinFor(100ms);
    EXPECT_FALSE(QFile::exists(pidFile()));
}

namespace {

enum class ProbeOutcome { None, Output, Exhaustion, OtherFailure };

// Runs one probe with only `free` descriptors left below the process's limit.
ProbeOutcome probeWithFreeDescriptors(int free, std::string& failureText) {
    rlimit original{};
    if (::getrlimit(RLIMIT_NOFILE, &original) != 0)
        return ProbeOutcome::OtherFailure;
    // `source` takes the lowest free number, so every free number below the lowered limit is
    // one the fillers take, whatever the process already holds above it.
    const int source = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    rlimit lowered = original;
    lowered.rlim_cur = std::min(original.rlim_cur, static_cast<rlim_t>(source + 64));
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    std::vector<int> fillers;
    for (int fd; (fd = ::fcntl(source, F_DUPFD_CLOEXEC, 0)) >= 0;)
        fillers.push_back(fd);
    for (int i = 0; i < free && !fillers.empty(); ++i) {
        ::close(fillers.back());
        fillers.pop_back();
    }

    ProbeOutcome outcome = ProbeOutcome::None;
    try {
        auto task = runNativeProbe(kTarget, steps({u"print"_s, u"x"_s}));
        if (await(std::move(task)))
            outcome = ProbeOutcome::Output;
    } catch (const platform::ProcessStartError& error) {
        failureText = error.what();
        outcome = platform::isDescriptorExhaustion(error.errorNumber())
                      ? ProbeOutcome::Exhaustion
                      : ProbeOutcome::OtherFailure;
    } catch (const std::exception& error) {
        failureText = error.what();
        outcome = ProbeOutcome::OtherFailure;
    }
    for (int fd : fillers)
        ::close(fd);
    ::close(source);
    ::setrlimit(RLIMIT_NOFILE, &original);
    return outcome;
}

} // namespace

// How many descriptors the header check and the child's pipes take depends on the library, so
// the probe runs with ever more of them free: until the child can start, every probe gives none
// (the header could not be read) or passes the exhaustion on, and at least one passes it on.
TEST_F(NativeProbeTest, PassesOnAStartFailureFromExhaustedDescriptors) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer runtime needs free descriptors of its own to check memory";
#endif
    bool sawExhaustion = false;
    bool sawOutput = false;
    for (int free = 0; free <= 32 && !sawOutput; ++free) {
        std::string failureText;
        const ProbeOutcome outcome = probeWithFreeDescriptors(free, failureText);
        ASSERT_NE(outcome, ProbeOutcome::OtherFailure)
            << "with " << free << " free: " << failureText;
        sawExhaustion = sawExhaustion || outcome == ProbeOutcome::Exhaustion;
        sawOutput = outcome == ProbeOutcome::Output;
    }
    EXPECT_TRUE(sawOutput);
    EXPECT_TRUE(sawExhaustion);
}
