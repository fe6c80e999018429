#include "tolvane/extensions/uploads/upload_digest.h"

#include "platform/async/completion.h"
#include "platform/async/event_loop.h"
#include "platform/hashes.h"

#include <QPointer>
#include <QThreadPool>

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tolvane::extensions::uploads {

struct UploadDigest::State {
    struct Piece {
        std::string bytes;
        std::size_t offset = 0;
    };

    std::mutex mutex;
    // Guarded by `mutex`.
    std::deque<Piece> queue;
    std::int64_t pending = 0;
    bool running = false;
    // The loop waits until no more than this is pending; none while it does not wait.
    std::optional<std::int64_t> wakeAt;

    // Touched by one drain at a time; the loop reads it once `pending` fell to 0.
    platform::Sha256 whole;

    // The loop's side.
    QPointer<QObject> home;
    platform::Completion<void> progress;
    bool finished = false;

    // Wakes the loop's waiter; it looks at the counts again.
    static void notify(const std::shared_ptr<State>& state) {
        QObject* anchor = state->home.data();
        if (!anchor)
            return;
        QMetaObject::invokeMethod(
            anchor,
            [state] {
                auto woken = std::exchange(state->progress, platform::Completion<void>());
                woken.complete();
            },
            Qt::QueuedConnection);
    }

    // Hashes what is queued, in order, until nothing is left. One runs at a time.
    static void drain(const std::shared_ptr<State>& state) {
        for (;;) {
            Piece piece;
            {
                const std::lock_guard lock(state->mutex);
                if (state->queue.empty()) {
                    state->running = false;
                    return;
                }
                piece = std::move(state->queue.front());
                state->queue.pop_front();
            }
            const std::string_view bytes = std::string_view(piece.bytes).substr(piece.offset);
            state->whole.add(bytes);
            bool wake = false;
            {
                const std::lock_guard lock(state->mutex);
                state->pending -= std::int64_t(bytes.size());
                if (state->wakeAt && state->pending <= *state->wakeAt) {
                    state->wakeAt.reset();
                    wake = true;
                }
            }
            piece = {};
            if (wake)
                notify(state);
        }
    }
};

UploadDigest::UploadDigest()
    : m_state(std::make_shared<State>()) {
    m_state->home = platform::loopAnchor();
}

UploadDigest::~UploadDigest() = default;

void UploadDigest::add(std::string bytes, std::size_t offset) {
    if (m_state->finished)
        throw std::logic_error("bytes added to a finished upload digest");
    if (offset >= bytes.size())
        return;
    const auto size = std::int64_t(bytes.size() - offset);
    bool start = false;
    {
        const std::lock_guard lock(m_state->mutex);
        m_state->pending += size;
        m_state->queue.push_back({std::move(bytes), offset});
        start = !std::exchange(m_state->running, true);
    }
    if (start)
        QThreadPool::globalInstance()->start([state = m_state] { State::drain(state); });
}

std::int64_t UploadDigest::backlog() const {
    const std::lock_guard lock(m_state->mutex);
    return m_state->pending;
}

QCoro::Task<void> UploadDigest::drainTo(std::int64_t bytes) {
    const std::shared_ptr<State> state = m_state;
    for (;;) {
        platform::Future<void> woken = platform::completedFuture();
        {
            const std::lock_guard lock(state->mutex);
            if (state->pending <= bytes)
                co_return;
            // Asked for under the lock the drain takes to look: no wake-up is lost.
            state->wakeAt = std::min(state->wakeAt.value_or(bytes), bytes);
            woken = state->progress.future();
        }
        co_await woken;
    }
}

QCoro::Task<std::string> UploadDigest::finish() {
    const std::shared_ptr<State> state = m_state;
    if (state->finished)
        throw std::logic_error("an upload digest finished twice");
    state->finished = true;
    auto draining = drainTo(0);
    co_await std::move(draining);
    co_return state->whole.finishHex();
}

} // namespace tolvane::extensions::uploads
