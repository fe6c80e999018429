#pragma once

#include <boost/json.hpp>

#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>

namespace push_test {

// The registration secret of generation `generation` of the push writer (push_writer.cpp):
// its number in 64 decimal digits, which are lower-case hexadecimal digits too.
inline std::string writerSecret(std::int64_t generation) {
    return QStringLiteral("%1").arg(generation, 64, 10, QLatin1Char('0')).toStdString();
}

inline std::int64_t writerGeneration(const std::string& secret) {
    return QString::fromStdString(secret).toLongLong();
}

// The query by which the writer registers a secret: every kind of event, for the writer's client.
inline boost::json::object writerQuery(std::int64_t generation) {
    return {{"secret", writerSecret(generation)},
            {"enabled", true},
            {"token", std::string(64, 'b')},
            {"environment", "production"},
            {"completion", true},
            {"action", true},
            {"failure", true}};
}

inline constexpr const char* writerClient = "client-1";
inline constexpr const char* writerDevice = "device-1";

// The size of the tmpfs a "--full-disk" writer stores into.
inline constexpr std::size_t fullDiskBytes = 256 * 1024;

} // namespace push_test
