#include "tolvane/extensions/uploads/upload_digest.h"

#include "platform/async/completion.h"
#include "platform/async/event_loop.h"
#include "platform/hashes.h"

#include <QPointer>
#include <QThreadPool>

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
    // A piece is being hashed, by the worker or by the loop: the next waits for it, so that the
    // pieces are hashed in the order they were taken.
    bool busy = false;
    // A worker is started and has not ended.
    bool workerOn = false;
    // The loop waits for the worker's piece.
    bool waiting = false;

    // Touched only by whoever hashes a piece; the loop reads it once `pending` fell to 0.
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

    // Under `mutex`: the next piece, which the caller hashes; none while another is hashed.
    std::optional<Piece> take() {
        if (busy || queue.empty())
            return std::nullopt;
        Piece piece = std::move(queue.front());
        queue.pop_front();
        busy = true;
        return piece;
    }

    // Hashes a piece taken; whether the loop waited for it.
    bool hash(const Piece& piece) {
        const std::string_view bytes = std::string_view(piece.bytes).substr(piece.offset);
        whole.add(bytes);
        const std::lock_guard lock(mutex);
        pending -= std::int64_t(bytes.size());
        busy = false;
        return std::exchange(waiting, false);
    }

    // The worker's run: the pieces in order, until none is left or the loop hashes one itself.
    static void drain(const std::shared_ptr<State>& state) {
        for (;;) {
            std::optional<Piece> piece;
            {
                const std::lock_guard lock(state->mutex);
                piece = state->take();
                if (!piece) {
                    state->workerOn = false;
                    return;
                }
            }
            if (state->hash(*piece))
                notify(state);
        }
    }

    // Under `mutex`: whether a worker must be started for what is queued.
    bool startWorker() {
        if (workerOn || queue.empty())
            return false;
        workerOn = true;
        return true;
    }

    static void start(const std::shared_ptr<State>& state) {
        QThreadPool::globalInstance()->start([state] { drain(state); });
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
        start = m_state->startWorker();
    }
    if (start)
        State::start(m_state);
}

std::int64_t UploadDigest::backlog() const {
    const std::lock_guard lock(m_state->mutex);
    return m_state->pending;
}

QCoro::Task<void> UploadDigest::drainTo(std::int64_t bytes) {
    const std::shared_ptr<State> state = m_state;
    for (;;) {
        std::optional<State::Piece> piece;
        std::optional<platform::Future<void>> woken;
        bool start = false;
        {
            const std::lock_guard lock(state->mutex);
            if (state->pending <= bytes) {
                // What is left goes on on a worker.
                start = state->startWorker();
            } else if (state->busy) {
                // The worker looks under this lock when its piece is done: no wake-up is lost.
                state->waiting = true;
                woken = state->progress.future();
            } else {
                piece = state->take();
            }
        }
        if (woken) {
            co_await *woken;
            continue;
        }
        if (!piece) {
            if (start)
                State::start(state);
            co_return;
        }
        // The loop catches up itself, rather than wait for a worker that a busy machine may not
        // run for a while.
        state->hash(*piece);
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
