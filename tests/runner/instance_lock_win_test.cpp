// One instance per user on Windows: the claim is a named mutex of the user's session, and the
// first instance listens on a pipe whose name carries the user's SID.
#include "runner/instance_lock.h"
#include "runner/single_instance.h"

#include "platform/win32/user_identity.h"
#include "testing/test_main/await.h"

#include <QUuid>

#include <gtest/gtest.h>

#include <optional>

namespace {

using testing_support::spinUntil;

// A name of the test's own: every suite of a run shares one Wine session.
QString uniqueName() {
    return QStringLiteral("pelvaro-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

TEST(InstanceLockWin, TheClaimIsHeldUntilItsHolderLetsGo) {
    const QString name = uniqueName();
    auto first = runner::InstanceLock::tryAcquire(name, {});
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(runner::InstanceLock::tryAcquire(name, {}), nullptr);
    EXPECT_NE(runner::InstanceLock::tryAcquire(uniqueName(), {}), nullptr);
    first.reset();
    EXPECT_NE(runner::InstanceLock::tryAcquire(name, {}), nullptr);
}

TEST(InstanceLockWin, TheServerNameCarriesTheUsersSid) {
    const std::wstring sid = platform::win32::currentUserSidText();
    ASSERT_TRUE(QString::fromStdWString(sid).startsWith(QStringLiteral("S-1-")));
    EXPECT_EQ(runner::InstanceLock::serverName(QStringLiteral("brismal"), {}),
              QStringLiteral("brismal-") + QString::fromStdWString(sid));
}

TEST(InstanceLockWin, ALaterInstanceAsksTheFirstOverItsPipe) {
    const runner::SingleInstanceOptions options{.name = uniqueName(), .folder = {}};
    int activations = 0;
    auto first = runner::SingleInstance::claim(options);
    ASSERT_NE(first, nullptr);
    first->serve([&](const std::function<void()>& shown) {
        ++activations;
        shown();
    });
    EXPECT_EQ(runner::SingleInstance::claim(options), nullptr);
    std::optional<runner::ActivationOutcome> outcome;
    const auto heard = [&](runner::ActivationOutcome ended) { outcome = ended; };
    runner::SingleInstance::requestActivation(options, heard);
    ASSERT_TRUE(spinUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(outcome, runner::ActivationOutcome::shown);
    EXPECT_EQ(activations, 1);

    first.reset();
    outcome.reset();
    runner::SingleInstance::requestActivation(options, heard);
    ASSERT_TRUE(spinUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(outcome, runner::ActivationOutcome::unreachable);
    EXPECT_NE(runner::SingleInstance::claim(options), nullptr);
}

} // namespace
