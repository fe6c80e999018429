// A later instance's request and the first instance's answer, on Linux and under Wine: the answer
// comes once the window is shown, however long the first is busy, and a request is never lost
// to a first that reads it late.
#include "runner/single_instance.h"
#include "testing/test_main/await.h"

#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

namespace {

using namespace std::chrono_literals;
using runner::ActivationOutcome;
using testing_support::spinFor;
using testing_support::waitFor;

// A first instance on a thread of its own, whose loop the test can hold as a program's busy GUI
// thread is held. It shows its window at once.
class FirstOnItsOwnThread {
public:
    explicit FirstOnItsOwnThread(const runner::SingleInstanceOptions& options) {
        m_home->moveToThread(&m_thread);
        QObject::connect(&m_thread, &QThread::finished, m_home, &QObject::deleteLater);
        m_thread.start();
        run([this, options] {
            m_instance = runner::SingleInstance::claim(options);
            if (m_instance)
                m_instance->serve([this](const std::function<void()>& shown) {
                    ++m_activations;
                    shown();
                });
        });
    }
    ~FirstOnItsOwnThread() {
        release();
        run([this] { m_instance.reset(); });
        m_thread.quit();
        m_thread.wait();
    }

    bool claimed() const { return m_instance != nullptr; }
    int activations() const { return m_activations; }
    // Returns once the first's loop is held.
    void hold() {
        QMetaObject::invokeMethod(m_home, [this] {
            m_held.release();
            m_released.acquire();
        });
        m_held.acquire();
    }
    void release() {
        if (m_released.available() == 0)
            m_released.release();
    }

private:
    void run(const std::function<void()>& step) {
        QMetaObject::invokeMethod(m_home, step, Qt::BlockingQueuedConnection);
    }

    QThread m_thread;
    // Where the first's steps run; it goes with the thread.
    QObject* m_home = new QObject;
    std::unique_ptr<runner::SingleInstance> m_instance;
    std::atomic<int> m_activations = 0;
    QSemaphore m_held;
    QSemaphore m_released;
};

class SingleInstanceAnswerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    // A name of the test's own (every suite of a Wine run shares one session), in a folder of
    // its own where the claim is a lock file. The guard is left far beyond any wait of the
    // test's, so that only an answer or a broken connection ends a request.
    runner::SingleInstanceOptions options() const {
        return {.name = m_name, .folder = m_dir.path(), .answerLimit = 24h};
    }
    std::optional<ActivationOutcome>& ask() {
        runner::SingleInstance::requestActivation(
            options(), [this](ActivationOutcome outcome) { m_outcome = outcome; });
        return m_outcome;
    }

    QTemporaryDir m_dir;
    QString m_name =
        QStringLiteral("pelvaro-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    std::optional<ActivationOutcome> m_outcome;
};

TEST_F(SingleInstanceAnswerTest, ALaterInstanceWaitsForAFirstWhoseLoopIsBusy) {
    FirstOnItsOwnThread first(options());
    ASSERT_TRUE(first.claimed());
    first.hold();
    const auto& outcome = ask();
    // Busy for longer than a later instance once waited: its request must still be there.
    spinFor(5s);
    EXPECT_FALSE(outcome.has_value());
    EXPECT_EQ(first.activations(), 0);
    first.release();
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }));
    EXPECT_EQ(outcome, ActivationOutcome::shown);
    EXPECT_EQ(first.activations(), 1);
}

TEST_F(SingleInstanceAnswerTest, TheFirstAnswersOnlyOnceItsWindowIsShown) {
    auto first = runner::SingleInstance::claim(options());
    ASSERT_NE(first, nullptr);
    std::vector<std::function<void()>> waiting;
    first->serve([&](std::function<void()> shown) { waiting.push_back(std::move(shown)); });
    const auto& outcome = ask();
    ASSERT_TRUE(waitFor([&] { return !waiting.empty(); }));
    // Time for an answer given too early to arrive.
    spinFor(300ms);
    EXPECT_FALSE(outcome.has_value());
    waiting.front()();
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }));
    EXPECT_EQ(outcome, ActivationOutcome::shown);
    EXPECT_EQ(waiting.size(), 1u);
}

TEST_F(SingleInstanceAnswerTest, ARequestBeforeTheWindowIsThereIsCarriedOutOnceItIs) {
    auto first = runner::SingleInstance::claim(options());
    ASSERT_NE(first, nullptr);
    const auto& outcome = ask();
    spinFor(300ms);
    EXPECT_FALSE(outcome.has_value());
    int activations = 0;
    first->serve([&](const std::function<void()>& shown) {
        ++activations;
        shown();
    });
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }));
    EXPECT_EQ(outcome, ActivationOutcome::shown);
    EXPECT_EQ(activations, 1);
}

TEST_F(SingleInstanceAnswerTest, AFirstThatEndsUnansweredEndsTheWaitAtOnce) {
    auto first = runner::SingleInstance::claim(options());
    ASSERT_NE(first, nullptr);
    bool asked = false;
    // The window went before it could show itself.
    first->serve([&](const std::function<void()>&) { asked = true; });
    const auto& outcome = ask();
    ASSERT_TRUE(waitFor([&] { return asked; }));
    spinFor(300ms);
    EXPECT_FALSE(outcome.has_value());
    first.reset();
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }));
    EXPECT_EQ(outcome, ActivationOutcome::unanswered);
}

} // namespace
