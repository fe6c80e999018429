/*
 * Reads members out of loosely typed JSON, turns times into one UTC text form, and undoes edits on
 * records. The request readers throw when a member does not fit. now and iso both end in isoText,
 * so clock times and converted timestamps share a format. The functions keep no state and need no
 * order of calls.
 */
#include "tolvane/session/session_helpers.h"

#include "platform/random.h"
#include "tolvane/session/runtime_exception.h"

#include <QTimeZone>

#include <chrono>
#include <cmath>
#include <stdexcept>

namespace tolvane::session {

namespace json = platform::json;

std::string requiredString(const json::object& message, std::string_view key) {
    const json::string* value = platform::jsonString(message, key);
    if (!value || value->empty())
        throw RuntimeException("invalid_request");
    return std::string(*value);
}

std::vector<std::string> textEntries(const json::object& message, std::string_view key) {
    std::vector<std::string> entries;
    const json::value* value = message.if_contains(key);
    if (platform::isAbsentOrNull(value))
        return entries;
    if (!value->is_array())
        throw malformedValue(std::string(key) + " is not a list");
    for (const auto& entry : value->get_array())
        if (entry.is_string())
            entries.emplace_back(entry.get_string());
    return entries;
}

std::string newId() {
    return platform::uuidV4();
}

std::string isoText(const QDateTime& time, int microseconds) {
    QString text = time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    // Padding to three digits keeps the places right: .123 with 7 microseconds becomes .123007,
    // not .1237.
    if (microseconds != 0)
        text += QStringLiteral("%1").arg(microseconds, 3, 10, QLatin1Char('0'));
    text += QLatin1Char('Z');
    return text.toStdString();
}

std::string now() {
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    const auto micros = duration_cast<microseconds>(since).count();
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(micros / 1000, QTimeZone::utc());
    return isoText(time, int(micros % 1000));
}

json::value iso(const json::value& timestamp) {
    if (const json::string* text = timestamp.if_string()) {
        const QString raw = QString::fromUtf8(text->data(), qsizetype(text->size()));
        QDateTime time = QDateTime::fromString(raw, Qt::ISODateWithMs);
        if (!time.isValid())
            time = QDateTime::fromString(raw, Qt::ISODate);
        if (!time.isValid())
            return nullptr;
        return json::string(isoText(time));
    }
    if (!timestamp.is_number())
        return nullptr;
    const double number = timestamp.to_number<double>();
    if (!std::isfinite(number))
        return nullptr;
    // 1,700,000,000 is below 1e11, so it counts as seconds and becomes 1,700,000,000,000; that
    // larger number is taken as milliseconds unchanged. A negative number always counts as
    // seconds.
    const double millis = number < 100'000'000'000.0 ? number * 1000.0 : number;
    // The bound also keeps the cast to qint64 below in range.
    if (std::abs(millis) > 8'640'000'000'000'000.0)
        return nullptr;
    return json::string(
        isoText(QDateTime::fromMSecsSinceEpoch(qint64(std::trunc(millis)), QTimeZone::utc())));
}

bool codexForgotThread(const codex::CodexRpcException& error,
                       const platform::json::object& record) {
    if (error.code() != codex::codes::requestRejected)
        return false;
    const platform::json::value* lastMessage = record.if_contains("lastUserMessageAt");
    return (platform::isAbsentOrNull(lastMessage)) && !record.contains("forkedFromAgentId");
}

void restoreMembers(json::object& record, const json::object& before, const json::object& after) {
    auto restore = [&](std::string_view key) {
        const json::value* was = before.if_contains(key);
        const json::value* left = after.if_contains(key);
        const json::value* current = record.if_contains(key);
        if ((was && left && *was == *left) || (!was && !left))
            return;
        // The member no longer holds what the change left, so a later edit owns it. With before
        // {a:1}, after {a:2, b:3} and record {a:2, b:4}, a returns to 1 while b stays 4.
        if ((current == nullptr) != (left == nullptr) || (current && *current != *left))
            return;
        if (was)
            record[key] = *was;
        else
            record.stable_erase(key);
    };
    for (const auto& member : after)
        restore(member.key());
    // Members the change removed are missing from after, so the first loop cannot reach them.
    for (const auto& member : before)
        if (!after.contains(member.key()))
            restore(member.key());
}

} // namespace tolvane::session
