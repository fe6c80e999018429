#pragma once

#include "platform/async/completion.h"

#include <QCoroTask>

#include <deque>
#include <optional>

namespace platform {

// A first-in, first-out queue between producers and one consumer on the same loop.
// `pop` waits for the next item and gives none once the queue is closed and drained.
template <typename T> class AsyncQueue {
public:
    void push(T item) {
        if (m_closed)
            return;
        m_items.push_back(std::move(item));
        wake();
    }

    void close() {
        m_closed = true;
        wake();
    }

    // Drops what is queued and closes.
    void clear() {
        m_items.clear();
        close();
    }

    bool isClosed() const { return m_closed; }
    std::size_t size() const { return m_items.size(); }

    QCoro::Task<std::optional<T>> pop() {
        while (m_items.empty() && !m_closed) {
            m_wake = Completion<void>();
            co_await m_wake.future();
        }
        if (m_items.empty())
            co_return std::nullopt;
        T item = std::move(m_items.front());
        m_items.pop_front();
        co_return item;
    }

private:
    void wake() { m_wake.complete(); }

    std::deque<T> m_items;
    Completion<void> m_wake;
    bool m_closed = false;
};

} // namespace platform
