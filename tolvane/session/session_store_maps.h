#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tolvane::session {

// A map from text keys that keeps insertion order. Replacing the value of a key keeps its place;
// erasing keeps the order of the rest. References to values stay valid until their own entry is
// erased, so a record can be held and changed while others come and go.
template <typename Value> class OrderedMap {
public:
    using value_type = std::pair<const std::string, Value>;
    using iterator = typename std::list<value_type>::iterator;
    using const_iterator = typename std::list<value_type>::const_iterator;

    OrderedMap() = default;
    OrderedMap(const OrderedMap& other) { *this = other; }
    OrderedMap& operator=(const OrderedMap& other) {
        if (this != &other) {
            clear();
            for (const auto& [key, value] : other)
                insertOrAssign(key, value);
        }
        return *this;
    }
    // Moving a list keeps its nodes, so the index stays valid.
    OrderedMap(OrderedMap&&) noexcept = default;
    OrderedMap& operator=(OrderedMap&&) noexcept = default;
    ~OrderedMap() { clear(); }

    std::size_t size() const noexcept { return m_entries.size(); }
    bool empty() const noexcept { return m_entries.empty(); }
    bool contains(std::string_view key) const { return m_index.find(key) != m_index.end(); }

    // None when the key is missing.
    Value* find(std::string_view key) {
        auto found = m_index.find(key);
        return found == m_index.end() ? nullptr : &found->second->second;
    }
    const Value* find(std::string_view key) const {
        auto found = m_index.find(key);
        return found == m_index.end() ? nullptr : &found->second->second;
    }

    // Throws std::out_of_range when the key is missing.
    Value& at(std::string_view key) {
        if (Value* value = find(key))
            return *value;
        throw std::out_of_range("no entry for key");
    }
    const Value& at(std::string_view key) const {
        if (const Value* value = find(key))
            return *value;
        throw std::out_of_range("no entry for key");
    }

    // The value under `key`, an empty one appended when there was none.
    Value& operator[](std::string_view key) {
        if (Value* existing = find(key))
            return *existing;
        return insertOrAssign(key, Value{});
    }

    // Appends a new key, or replaces the value of an existing one in its place.
    Value& insertOrAssign(std::string_view key, Value value) {
        if (Value* existing = find(key)) {
            *existing = std::move(value);
            return *existing;
        }
        m_entries.emplace_back(std::string(key), std::move(value));
        auto last = std::prev(m_entries.end());
        m_index.emplace(last->first, last);
        return last->second;
    }

    // Puts a new key in front of the entry of `next`, or at the end when `next` is not there;
    // an existing key only gets the new value, in its place.
    Value& insertBefore(std::string_view next, std::string_view key, Value value) {
        auto following = m_index.find(next);
        if (following == m_index.end() || contains(key))
            return insertOrAssign(key, std::move(value));
        auto entry = m_entries.emplace(following->second, std::string(key), std::move(value));
        m_index.emplace(entry->first, entry);
        return entry->second;
    }

    // Whether the key was there.
    bool erase(std::string_view key) {
        auto found = m_index.find(key);
        if (found == m_index.end())
            return false;
        auto entry = found->second;
        m_index.erase(found);
        m_entries.erase(entry);
        return true;
    }

    // Makes this map equal to `other`, in its order. A key both hold keeps its entry, so
    // references to its value stay valid and see the new value; only entries of keys that
    // `other` lacks go.
    void assignKeepingEntries(OrderedMap&& other) {
        std::list<value_type> ordered;
        for (auto& [key, value] : other.m_entries) {
            auto found = m_index.find(key);
            if (found == m_index.end()) {
                ordered.emplace_back(key, std::move(value));
                m_index.emplace(ordered.back().first, std::prev(ordered.end()));
                continue;
            }
            auto entry = found->second;
            entry->second = std::move(value);
            ordered.splice(ordered.end(), m_entries, entry);
        }
        for (const auto& entry : m_entries)
            m_index.erase(entry.first);
        while (!m_entries.empty())
            m_entries.pop_back();
        m_entries.splice(m_entries.end(), ordered);
        other.clear();
    }

    // Newest first: memory handed back in the reverse order of its allocation merges at once
    // with the free space next to it, where the list's own order costs the allocator about twice
    // as much for a store of many records.
    void clear() noexcept {
        m_index.clear();
        while (!m_entries.empty())
            m_entries.pop_back();
    }

    iterator begin() noexcept { return m_entries.begin(); }
    iterator end() noexcept { return m_entries.end(); }
    const_iterator begin() const noexcept { return m_entries.begin(); }
    const_iterator end() const noexcept { return m_entries.end(); }

private:
    std::list<value_type> m_entries;
    // Keys are views of the entries' own keys, which never move.
    std::map<std::string_view, iterator, std::less<>> m_index;
};

// A set of texts that keeps insertion order; erasing keeps the order of the rest.
class OrderedSet {
public:
    using const_iterator = std::list<std::string>::const_iterator;

    OrderedSet() = default;
    OrderedSet(const OrderedSet& other) { *this = other; }
    OrderedSet& operator=(const OrderedSet& other) {
        if (this != &other) {
            clear();
            for (const auto& text : other)
                insert(text);
        }
        return *this;
    }
    OrderedSet(OrderedSet&&) noexcept = default;
    OrderedSet& operator=(OrderedSet&&) noexcept = default;

    std::size_t size() const noexcept { return m_entries.size(); }
    bool empty() const noexcept { return m_entries.empty(); }
    bool contains(std::string_view text) const { return m_index.find(text) != m_index.end(); }

    // Whether the text was new; a known text keeps its place.
    bool insert(std::string_view text) {
        if (contains(text))
            return false;
        m_entries.emplace_back(text);
        auto last = std::prev(m_entries.end());
        m_index.emplace(*last, last);
        return true;
    }

    // Whether the text was there.
    bool erase(std::string_view text) {
        auto found = m_index.find(text);
        if (found == m_index.end())
            return false;
        auto entry = found->second;
        m_index.erase(found);
        m_entries.erase(entry);
        return true;
    }

    void clear() noexcept {
        m_index.clear();
        m_entries.clear();
    }

    const_iterator begin() const noexcept { return m_entries.begin(); }
    const_iterator end() const noexcept { return m_entries.end(); }

private:
    std::list<std::string> m_entries;
    std::map<std::string_view, std::list<std::string>::iterator, std::less<>> m_index;
};

} // namespace tolvane::session
