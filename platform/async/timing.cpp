/*
 * Builds one-shot delays on QTimer; the sleeps suspend on a Completion that the timer's action
 * settles.
 */
#include "platform/async/timing.h"

namespace platform {

OneShotTimer::OneShotTimer(Milliseconds delay, std::function<void()> action)
    : m_timer(new QTimer) {
    m_timer->setSingleShot(true);
    m_timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(m_timer, &QTimer::timeout, m_timer, std::move(action));
    m_timer->start(delay);
}

OneShotTimer::~OneShotTimer() {
    // The timer may be inside its own timeout signal: let the loop delete it.
    m_timer->stop();
    m_timer->deleteLater();
}

void OneShotTimer::cancel() {
    m_timer->stop();
}

QCoro::Task<> sleepFor(Milliseconds delay) {
    Completion<void> elapsed;
    OneShotTimer timer(delay, [elapsed]() mutable { elapsed.complete(); });
    // The timer lives in the coroutine frame, so it must stay in scope across this wait: its
    // destructor stops it.
    co_await elapsed.future();
}

QCoro::Task<bool> sleepFor(Milliseconds delay, Future<void> interrupt) {
    if (interrupt.isDone())
        co_return false;
    Completion<void> woken;
    auto elapsed = std::make_shared<bool>(false);
    OneShotTimer timer(delay, [woken, elapsed]() mutable {
        *elapsed = true;
        woken.complete();
    });
    // This callback cannot be withdrawn, so it holds its own handle to the shared state; run after
    // the delay has won, its complete() does nothing.
    interrupt.whenDone([woken]() mutable { woken.complete(); });
    co_await woken.future();
    co_return *elapsed;
}

} // namespace platform
