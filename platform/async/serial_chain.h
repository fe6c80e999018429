#pragma once

#include "platform/async/completion.h"

#include <QCoroTask>

#include <map>

namespace platform {

// Runs actions one after another in the order they were queued. A failed action fails only its
// own caller; the next action starts all the same.
class SerialChain {
public:
    // `action` is a callable returning QCoro::Task<R>; it is not called before its turn.
    template <typename Action> auto run(Action action) -> decltype(action()) {
        Completion<void> finished;
        auto previous = std::exchange(m_tail, finished.future());
        return runAfter(std::move(previous), std::move(finished), std::move(action));
    }

    // Completes when everything queued so far has finished.
    Future<void> idle() const { return m_tail; }

private:
    template <typename Action>
    static auto runAfter(Future<void> previous, Completion<void> finished, Action action)
        -> decltype(action()) {
        co_await previous.settled();
        struct Release {
            Completion<void> finished;
            ~Release() { finished.complete(); }
        } release{std::move(finished)};
        co_return co_await action();
    }

    Future<void> m_tail = completedFuture();
};

// One serial chain per key; a key's chain is dropped once nothing is queued on it.
template <typename Key> class KeyedLanes {
public:
    template <typename Action> auto run(const Key& key, Action action) -> decltype(action()) {
        auto& lane = m_lanes[key];
        ++lane.queued;
        return runCounted(this, m_alive, key, lane.chain.run(std::move(action)));
    }

    std::size_t activeLanes() const { return m_lanes.size(); }

    KeyedLanes() = default;
    KeyedLanes(const KeyedLanes&) = delete;
    KeyedLanes& operator=(const KeyedLanes&) = delete;
    ~KeyedLanes() { *m_alive = false; }

private:
    struct Lane {
        SerialChain chain;
        std::size_t queued = 0;
    };

    template <typename TaskType>
    static TaskType runCounted(KeyedLanes* self, std::shared_ptr<bool> alive, Key key,
                               TaskType task) {
        struct Leave {
            KeyedLanes* self;
            std::shared_ptr<bool> alive;
            const Key& key;
            ~Leave() {
                if (!*alive)
                    return;
                auto lane = self->m_lanes.find(key);
                if (lane != self->m_lanes.end() && --lane->second.queued == 0)
                    self->m_lanes.erase(lane);
            }
        } leave{self, alive, key};
        co_return co_await std::move(task);
    }

    std::map<Key, Lane> m_lanes;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace platform
