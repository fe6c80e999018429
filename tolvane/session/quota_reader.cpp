/*
 * Asks Codex for the account's limits and reduces the answer to a snapshot of usable windows. read
 * is the entry and hands the work to readQuota, whose result goes through quotaSnapshot to choose
 * the limits and drop what cannot be used. Exceptions from the call or the conversion end as a
 * snapshot with quotaError, so an empty window list without that member means that Codex did
 * answer.
 */
#include "tolvane/session/quota_reader.h"

#include "tolvane/session/session_service.h"

#include <QLoggingCategory>

#include <cmath>

namespace tolvane::session {

Q_LOGGING_CATEGORY(quotaLog, "pelvaro.session.quota")

namespace json = platform::json;
using Map = QuotaReader::Map;

namespace {

constexpr std::int64_t quotaVersion = 1;
// The largest reset time that is passed on: the last millisecond a date can name, less one.
constexpr std::int64_t maxResetsAt = 8'639'999'999'999;

Map snapshot(json::array windows) {
    return {{"quotaVersion", quotaVersion}, {"windows", std::move(windows)}};
}

Map unavailable() {
    return {
        {"quotaVersion", quotaVersion}, {"windows", json::array{}}, {"quotaError", "unavailable"}};
}

// A window object, or none when the member is not a usable window.
std::optional<Map> window(const json::value* member) {
    if (!member || !member->is_object())
        return std::nullopt;
    const json::object& limits = member->get_object();
    const std::optional<double> used = platform::jsonNumber(limits, "usedPercent");
    const std::optional<std::int64_t> minutes = platform::jsonInteger(limits, "windowDurationMins");
    // Usage and a positive length are both required, and without them there is no window. An
    // unusable reset time only becomes null.
    if (!used || !std::isfinite(*used) || !minutes || *minutes <= 0)
        return std::nullopt;
    const json::value& rawUsed = limits.at("usedPercent");
    // A figure in range is passed on as the JSON value it was, so an integer stays an integer. 130
    // becomes 100 and -5 becomes 0.
    json::value usedPercent = rawUsed;
    if (*used > 100)
        usedPercent = std::int64_t(100);
    else if (*used < 0)
        usedPercent = std::int64_t(0);
    const std::optional<std::int64_t> resetsAt = platform::jsonInteger(limits, "resetsAt");
    json::value reset = nullptr;
    if (resetsAt && *resetsAt >= 1 && *resetsAt <= maxResetsAt)
        reset = *resetsAt;
    return Map{{"usedPercent", std::move(usedPercent)},
               {"windowDurationMins", *minutes},
               {"resetsAt", std::move(reset)}};
}

} // namespace

json::object quotaSnapshot(const json::object& result) {
    const json::value* limits = nullptr;
    if (const json::object* byId = platform::jsonObject(result, "rateLimitsByLimitId"))
        limits = byId->if_contains("codex");
    // The fallback applies only when there is no "codex" member. One that is present but null or
    // of another shape is not replaced and gives no windows.
    if (!limits)
        limits = result.if_contains("rateLimits");
    if (!limits || !limits->is_object())
        return snapshot({});
    const json::object& chosen = limits->get_object();
    const json::value* limitId = chosen.if_contains("limitId");
    // Limits without an id, or with a null one, are accepted; a different text or a non-text id is
    // not.
    if (!platform::isAbsentOrNull(limitId) &&
        !(limitId->is_string() && limitId->get_string() == "codex"))
        return snapshot({});
    json::array windows;
    for (std::string_view key : {"primary", "secondary"})
        if (auto made = window(chosen.if_contains(key)))
            windows.emplace_back(std::move(*made));
    return snapshot(std::move(windows));
}

QuotaReader::QuotaReader(SessionService& service)
    : m_service(service) {}
QuotaReader::~QuotaReader() = default;

QCoro::Task<Map> QuotaReader::read() {
    auto shared = m_inFlight.run([this] { return readQuota(); });
    co_return co_await shared;
}

QCoro::Task<Map> QuotaReader::readQuota() {
    try {
        Map empty;
        auto calling = m_service.codex().call("account/rateLimits/read", std::move(empty));
        Map result = co_await std::move(calling);
        co_return quotaSnapshot(result);
    } catch (const std::exception& failure) {
        // Expected when the account is not signed in; the phone shows the figures as unknown.
        qCDebug(quotaLog) << "account limits unavailable:" << failure.what();
    } catch (...) {
        qCDebug(quotaLog) << "account limits unavailable";
    }
    co_return unavailable();
}

} // namespace tolvane::session
