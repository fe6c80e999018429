#pragma once

#include <cstdint>
#include <functional>
#include <map>

namespace brismal {

// The observers of an object the screens watch: each listener added gets a ticket to remove it
// by, and `notify` calls them in the order they came. A listener may remove itself or another
// while it is called; one removed that way is not called any more.
class ListenerSet {
public:
    using Listener = std::function<void()>;

    std::uint64_t add(Listener listener) {
        const std::uint64_t ticket = m_next++;
        m_listeners.emplace(ticket, std::move(listener));
        return ticket;
    }
    void remove(std::uint64_t ticket) { m_listeners.erase(ticket); }
    void clear() { m_listeners.clear(); }

    void notify() const {
        const std::map<std::uint64_t, Listener> listeners = m_listeners;
        for (const auto& [ticket, listener] : listeners)
            if (m_listeners.contains(ticket))
                listener();
    }

private:
    std::map<std::uint64_t, Listener> m_listeners;
    std::uint64_t m_next = 1;
};

} // namespace brismal
