#include "runner/single_instance.h"
#include "testing/test_main/await.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using testing_support::spinUntil;

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    runner::SingleInstanceOptions options() const {
        return {.folder = m_dir.path(), .answerLimit = std::chrono::milliseconds(2000)};
    }
    // Asks as a later instance would; whether the running one answered.
    std::optional<bool> ask() {
        std::optional<bool> answered;
        runner::SingleInstance::requestActivation(options(),
                                                  [&answered](bool ok) { answered = ok; });
        EXPECT_TRUE(spinUntil([&] { return answered.has_value(); }));
        return answered;
    }

    QTemporaryDir m_dir;
};

TEST_F(SingleInstanceTest, ALaterInstanceFindsTheFirstAndAsksItToShowItsWindow) {
    int activations = 0;
    auto first = runner::SingleInstance::claim(options(), [&] { ++activations; });
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(runner::SingleInstance::claim(options(), [] {}), nullptr);
    EXPECT_EQ(ask(), true);
    EXPECT_EQ(ask(), true);
    EXPECT_EQ(activations, 2);

    // Once the first has ended, the next one claims the instance.
    first.reset();
    EXPECT_EQ(ask(), false);
    auto next = runner::SingleInstance::claim(options(), [] {});
    EXPECT_NE(next, nullptr);
}

TEST_F(SingleInstanceTest, ASocketLeftByAnEndedInstanceDoesNotHoldTheClaim) {
    QFile leftover(runner::InstanceLock::serverName(options().name, m_dir.path()));
    ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
    leftover.close();
    int activations = 0;
    auto first = runner::SingleInstance::claim(options(), [&] { ++activations; });
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ask(), true);
    EXPECT_EQ(activations, 1);
}

} // namespace
