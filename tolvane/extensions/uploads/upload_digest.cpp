#include "tolvane/extensions/uploads/upload_digest.h"

#include "platform/async/completion.h"
#include "platform/async/event_loop.h"
#include "platform/async/worker.h"
#include "platform/hashes.h"

#include <QPointer>
#include <QThread>
#include <QThreadPool>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace tolvane::extensions::uploads {

namespace {

using BlockDigest = std::array<unsigned char, crypto_generichash_BYTES>;

const unsigned char* bytesOf(std::string_view bytes) {
    return reinterpret_cast<const unsigned char*>(bytes.data());
}

BlockDigest blockDigest(std::string_view bytes) {
    BlockDigest digest{};
    if (crypto_generichash(digest.data(), digest.size(), bytesOf(bytes), bytes.size(), nullptr,
                           0) != 0)
        throw std::runtime_error("cannot hash a block of an upload");
    return digest;
}

} // namespace

struct UploadDigest::State {
    std::mutex mutex;
    // Guarded by `mutex`.
    std::deque<std::string> queue;
    std::int64_t pending = 0;
    bool running = false;

    // Touched by one drain at a time; the loop reads them once `pending` fell to 0.
    platform::Sha256 whole;
    crypto_generichash_state block{};
    std::int64_t blockFill = 0;
    std::int64_t total = 0;
    std::vector<BlockDigest> blocks;

    // The loop's side.
    QPointer<QObject> home;
    platform::Completion<void> progress;
    bool finished = false;

    void hash(std::string_view bytes) {
        whole.add(bytes);
        while (!bytes.empty()) {
            const auto room = std::size_t(blockBytes - blockFill);
            const std::string_view part = bytes.substr(0, room);
            crypto_generichash_update(&block, bytesOf(part), part.size());
            blockFill += std::int64_t(part.size());
            total += std::int64_t(part.size());
            bytes.remove_prefix(part.size());
            if (blockFill == blockBytes)
                closeBlock();
        }
    }

    void closeBlock() {
        BlockDigest digest{};
        crypto_generichash_final(&block, digest.data(), digest.size());
        blocks.push_back(digest);
        crypto_generichash_init(&block, nullptr, 0, digest.size());
        blockFill = 0;
    }

    // Wakes the loop's waiters; they look at the counts again.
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
            std::string bytes;
            {
                const std::lock_guard lock(state->mutex);
                if (state->queue.empty()) {
                    state->running = false;
                    return;
                }
                bytes = std::move(state->queue.front());
                state->queue.pop_front();
            }
            state->hash(bytes);
            {
                const std::lock_guard lock(state->mutex);
                state->pending -= std::int64_t(bytes.size());
            }
            bytes = {};
            notify(state);
        }
    }
};

UploadDigest::UploadDigest()
    : m_state(std::make_shared<State>()) {
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium does not start");
    crypto_generichash_init(&m_state->block, nullptr, 0, crypto_generichash_BYTES);
    m_state->home = platform::loopAnchor();
}

UploadDigest::~UploadDigest() = default;

void UploadDigest::add(std::string bytes) {
    if (m_state->finished)
        throw std::logic_error("bytes added to a finished upload digest");
    if (bytes.empty())
        return;
    bool start = false;
    {
        const std::lock_guard lock(m_state->mutex);
        m_state->pending += std::int64_t(bytes.size());
        m_state->queue.push_back(std::move(bytes));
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
        {
            const std::lock_guard lock(state->mutex);
            if (state->pending <= bytes)
                co_return;
        }
        // No wake-up is lost: the drain's notice runs on this loop, after this look.
        const platform::Future<void> woken = state->progress.future();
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
    if (state->blockFill > 0)
        state->closeBlock();
    co_return state->whole.finishHex();
}

QCoro::Task<bool> UploadDigest::matches(QByteArray bytes) const {
    const std::shared_ptr<State> state = m_state;
    if (!state->finished)
        throw std::logic_error("an upload digest compared before its finish");
    if (bytes.size() != state->total)
        co_return false;
    const std::size_t blocks = state->blocks.size();
    const std::size_t workers = std::clamp<std::size_t>(std::size_t(QThread::idealThreadCount()), 1,
                                                        std::max<std::size_t>(blocks, 1));
    // Each worker proves every `workers`-th block; the bytes and the digests stay untouched
    // until all of them are done.
    std::vector<QCoro::Task<bool>> proofs;
    proofs.reserve(workers);
    for (std::size_t first = 0; first < workers; ++first) {
        auto proving = platform::runOnWorker([state, bytes, first, workers, blocks] {
            const std::string_view all(bytes.constData(), std::size_t(bytes.size()));
            for (std::size_t index = first; index < blocks; index += workers) {
                const std::string_view block =
                    all.substr(index * std::size_t(blockBytes), std::size_t(blockBytes));
                if (blockDigest(block) != state->blocks[index])
                    return false;
            }
            return true;
        });
        proofs.push_back(std::move(proving));
    }
    bool same = true;
    for (auto& proof : proofs) {
        const bool proven = co_await std::move(proof);
        same = same && proven;
    }
    co_return same;
}

} // namespace tolvane::extensions::uploads
