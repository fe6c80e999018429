/*
 * Reads typed values out of parsed JSON without throwing on a missing key or a wrong type. The
 * readers accept a null object, so the result of objectOf can be passed straight to another reader
 * and a missing level simply yields the fallback.
 */
#pragma once

#include <QByteArray>

#include <boost/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace fake_codex {

// Lenient readers for the scenario, which tests write: a missing or mistyped key gives the
// fallback.
inline std::int64_t intOf(const boost::json::object* object, std::string_view key,
                          std::int64_t fallback = 0) {
    if (!object)
        return fallback;
    const auto* value = object->if_contains(key);
    if (!value)
        return fallback;
    if (value->is_int64())
        return value->get_int64();
    // Boost.JSON keeps signed and unsigned integers as separate kinds, so a value built from an
    // unsigned type needs its own branch.
    if (value->is_uint64())
        return static_cast<std::int64_t>(value->get_uint64());
    // Drops the fraction: 2.9 reads as 2.
    if (value->is_double())
        return static_cast<std::int64_t>(value->get_double());
    return fallback;
}

inline bool boolOf(const boost::json::object* object, std::string_view key, bool fallback = false) {
    if (!object)
        return fallback;
    const auto* value = object->if_contains(key);
    // No conversion from other types: the number 1 gives the fallback, not true.
    return value && value->is_bool() ? value->get_bool() : fallback;
}

inline std::string textOf(const boost::json::object* object, std::string_view key,
                          std::string_view fallback = {}) {
    if (!object)
        return std::string(fallback);
    const auto* value = object->if_contains(key);
    // A present but empty text is returned as it is; the fallback doesn't replace it.
    return value && value->is_string() ? std::string(value->get_string()) : std::string(fallback);
}

// The pointer refers into the given object, so it must not outlive that object or a change to it.
inline const boost::json::object* objectOf(const boost::json::object* object,
                                           std::string_view key) {
    if (!object)
        return nullptr;
    const auto* value = object->if_contains(key);
    return value ? value->if_object() : nullptr;
}

// Copies with an explicit length, so zero bytes inside the text are kept.
inline QByteArray bytesOf(std::string_view text) {
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace fake_codex
