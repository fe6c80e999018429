#pragma once

#include "platform/async/completion.h"
#include "platform/async/shared_task.h"

#include <map>
#include <memory>
#include <utility>
#include <variant>

namespace platform {

// Operations in flight by key: while the one under a key runs, every caller of that key shares it;
// once it has finished, successfully or not, the key is forgotten before its awaiters resume, so a
// later call begins afresh. `Note` is kept beside each running operation for callers that must
// compare what started it (for example the source of a fork) with what they ask for.
template <typename K, typename T, typename Note = std::monostate> class SharedByKey {
public:
    struct Running {
        Future<T> operation;
        Note note;
    };

    // The operation running under `key`, or null.
    const Running* find(const K& key) const {
        auto entry = m_running->find(key);
        return entry == m_running->end() ? nullptr : &entry->second;
    }

    bool contains(const K& key) const { return m_running->contains(key); }
    bool empty() const { return m_running->empty(); }
    std::size_t size() const { return m_running->size(); }
    // Some operation still running, or null when none is: one that has finished but whose key
    // the loop has yet to forget does not count, so a caller may wait on each in turn.
    const Running* any() const {
        for (const auto& [key, running] : *m_running) {
            if (!running.operation.isDone())
                return &running;
        }
        return nullptr;
    }
    // Forgets every running operation; they run on, and later calls begin afresh.
    void clear() { m_running->clear(); }

    // The operation running under `key`, or else the one `start` (a callable returning
    // QCoro::Task<T>) begins. One that finishes within `start` is never kept.
    template <typename Start> Future<T> run(const K& key, Start start, Note note = {}) {
        if (const Running* running = find(key))
            return running->operation;
        Future<T> operation = share<T>(start());
        if (operation.isDone())
            return operation;
        m_running->insert_or_assign(key, Running{operation, std::move(note)});
        // Added before any awaiter's resumption, so the key is forgotten first.
        operation.whenDone([weak = std::weak_ptr(m_running), key, operation] {
            const auto running = weak.lock();
            if (!running)
                return;
            auto entry = running->find(key);
            if (entry != running->end() && entry->second.operation.sameAs(operation))
                running->erase(entry);
        });
        return operation;
    }

    SharedByKey() = default;
    SharedByKey(const SharedByKey&) = delete;
    SharedByKey& operator=(const SharedByKey&) = delete;
    SharedByKey(SharedByKey&& other)
        : m_running(std::exchange(other.m_running, std::make_shared<Entries>())) {}
    SharedByKey& operator=(SharedByKey&& other) {
        m_running = std::exchange(other.m_running, std::make_shared<Entries>());
        return *this;
    }
    ~SharedByKey() = default;

private:
    using Entries = std::map<K, Running>;
    // Shared with the clean-up of each run, which must not outlive the map it cleans.
    std::shared_ptr<Entries> m_running = std::make_shared<Entries>();
};

} // namespace platform
