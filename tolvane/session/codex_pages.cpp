/*
 * Joins the pages of a Codex list call into one array, in the order received, following each
 * answer's cursor until one has none. A failure on a later page drops what was gathered, so the
 * caller gets the whole list or an exception.
 */
#include "tolvane/session/codex_pages.h"

#include "tolvane/session/runtime_exception.h"

#include <set>

namespace tolvane::session {

namespace json = platform::json;

namespace {

constexpr std::int64_t pageLimit = 100;
constexpr std::size_t maxCursors = 1000;

// Limit and cursor are written last, so they win over the same keys in the caller's params.
json::object pageParams(const json::object& params, const std::string* cursor) {
    json::object page = params;
    page["limit"] = pageLimit;
    if (cursor)
        page["cursor"] = *cursor;
    return page;
}

} // namespace

QCoro::Task<json::array> readPages(codex::CodexRpc& client, std::string method,
                                   json::object params) {
    json::array items;
    std::set<std::string> seen;
    std::optional<std::string> cursor;
    while (true) {
        json::object request = pageParams(params, cursor ? &*cursor : nullptr);
        auto calling = client.call(method, std::move(request));
        json::object page = co_await std::move(calling);
        json::value* data = page.if_contains("data");
        if (!data || !data->is_array())
            throw RuntimeException("codex_invalid_catalog");
        for (auto& item : data->get_array())
            items.push_back(std::move(item));
        const json::value* next = page.if_contains("nextCursor");
        if (platform::isAbsentOrNull(next))
            co_return items;
        if (!next->is_string() || next->get_string().empty())
            throw RuntimeException("invalid_cursor");
        std::string text(next->get_string());
        // Cursors that run A, B, A would otherwise loop forever: the set would stay at two and
        // never reach the cap below.
        if (!seen.insert(text).second)
            throw RuntimeException("invalid_cursor");
        // After page n the set holds n cursors, so page 1,001 is still read but must be the last.
        if (seen.size() > maxCursors)
            throw RuntimeException("catalog_too_large");
        cursor = std::move(text);
    }
}

} // namespace tolvane::session
