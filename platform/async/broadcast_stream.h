#pragma once

#include "platform/async/event_loop.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace platform {

// Ends one listener's attachment to a stream; cancelling twice, or after the stream closed, is
// harmless. Destroying a Subscription does not cancel it.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::shared_ptr<bool> active)
        : m_active(std::move(active)) {}

    void cancel() {
        if (m_active)
            *m_active = false;
    }
    bool active() const { return m_active && *m_active; }

private:
    std::shared_ptr<bool> m_active;
};

// Listeners see, in emission order, the items emitted while they are attached. Items are
// delivered later through the loop, never inside `emit`; items emitted with no listener are lost.
// Every listener of one emission is handed the same item object, which lives until the last of
// them has been called; `listenShared` hands out that ownership, so that a listener can recognise
// the object when a later listener passes it on (a reference alone cannot tell a later item that
// took the same address).
template <typename T> class BroadcastStream {
public:
    using ItemHandler = std::function<void(const T&)>;
    using SharedItemHandler = std::function<void(const std::shared_ptr<const T>&)>;
    using CloseHandler = std::function<void()>;

    Subscription listen(ItemHandler onItem, CloseHandler onClose = {}) {
        return listenShared(
            [onItem = std::move(onItem)](const std::shared_ptr<const T>& item) { onItem(*item); },
            std::move(onClose));
    }

    Subscription listenShared(SharedItemHandler onItem, CloseHandler onClose = {}) {
        auto listener = std::make_shared<Listener>();
        listener->onItem = std::move(onItem);
        listener->onClose = std::move(onClose);
        if (m_state->closed) {
            if (listener->onClose)
                post([listener] { listener->onClose(); });
            *listener->active = false;
            return Subscription(listener->active);
        }
        m_state->listeners.push_back(listener);
        return Subscription(listener->active);
    }

    void emit(T item) {
        if (m_state->closed)
            return;
        prune();
        if (m_state->listeners.empty())
            return;
        auto shared = std::make_shared<const T>(std::move(item));
        for (const auto& listener : m_state->listeners) {
            post([listener, shared] {
                if (*listener->active)
                    listener->onItem(shared);
            });
        }
    }

    // Closing delivers the end to every listener after the items already emitted.
    void close() {
        if (m_state->closed)
            return;
        m_state->closed = true;
        for (const auto& listener : std::exchange(m_state->listeners, {})) {
            post([listener] {
                if (!*listener->active)
                    return;
                *listener->active = false;
                if (listener->onClose)
                    listener->onClose();
            });
        }
    }

    bool isClosed() const { return m_state->closed; }
    bool hasListeners() {
        prune();
        return !m_state->listeners.empty();
    }

private:
    struct Listener {
        SharedItemHandler onItem;
        CloseHandler onClose;
        std::shared_ptr<bool> active = std::make_shared<bool>(true);
    };
    struct State {
        std::vector<std::shared_ptr<Listener>> listeners;
        bool closed = false;
    };

    void prune() {
        std::erase_if(m_state->listeners, [](const auto& listener) { return !*listener->active; });
    }

    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace platform
