/*
 * Builds a snapshot of the threads loaded in a running app-server, keyed by thread id. The ids are
 * collected page by page first, then the threads are read in small batches and turned into rows.
 * The helpers and inner coroutines report trouble by throwing, and listSharedActivity turns that
 * into a result value, so one malformed page or answer discards the whole listing. The source id
 * taken after the start is stamped on the rows and compared again at the end, which ties them to
 * one connection.
 */
#include "tolvane/codex/shared_activity_listing.h"

#include "platform/async/failures.h"
#include "tolvane/codex/codex_rpc_exception.h"

#include <set>
#include <vector>

namespace tolvane::codex {

namespace json = platform::json;

namespace {

CodexRpcException listingError(std::string_view code) {
    return CodexRpcException(std::string(code));
}

json::object pageParams(std::size_t limit, const std::optional<std::string>& cursor) {
    json::object params{{"limit", limit}};
    if (cursor)
        params["cursor"] = *cursor;
    return params;
}

json::object threadReadParams(const std::string& threadId) {
    return {{"threadId", threadId}, {"includeTurns", false}};
}

// A missing field becomes JSON null, so a row has the same keys whatever the server left out.
json::value fieldOf(const json::object& thread, std::string_view key) {
    const json::value* value = thread.if_contains(key);
    return value ? *value : json::value(nullptr);
}

// The row of one thread, or none for a status the catalog does not list.
std::optional<json::object> activityRow(const std::string& threadId, const json::object& answer,
                                        const std::string& sourceId) {
    const json::value* thread = answer.if_contains("thread");
    if (!thread || !thread->is_object())
        throw listingError(codes::invalidCatalog);
    const json::object& metadata = thread->get_object();
    const json::value* id = metadata.if_contains("id");
    const json::value* status = metadata.if_contains("status");
    // The answer must name the thread that was asked for; a row under another thread's id would
    // corrupt the map.
    if (!id || !id->is_string() || id->get_string() != threadId || !status || !status->is_object())
        throw listingError(codes::invalidCatalog);
    // An absent or different status type drops the thread quietly, whereas a missing status object
    // above fails the listing.
    const json::value* type = status->get_object().if_contains("type");
    if (!type || !type->is_string() ||
        (type->get_string() != "active" && type->get_string() != "idle"))
        return std::nullopt;
    json::object row;
    row["id"] = threadId;
    row["sourceClientId"] = sourceId;
    row["continuity"] = sourceId;
    row["threadRuntimeStatus"] = *status;
    row["title"] = fieldOf(metadata, "name");
    row["cwd"] = fieldOf(metadata, "cwd");
    row["createdAt"] = fieldOf(metadata, "createdAt");
    row["updatedAt"] = fieldOf(metadata, "updatedAt");
    return row;
}

// Appends the ids of one page; gives the next cursor, none at the end.
std::optional<std::string> takePage(const json::object& page, std::vector<std::string>& ids,
                                    std::set<std::string>& cursors,
                                    const SharedActivityListingLimits& limits) {
    const json::value* data = page.if_contains("data");
    if (!data || !data->is_array())
        throw listingError(codes::invalidCatalog);
    // Ids are appended while they are checked. A bad one leaves `ids` half filled, which does no
    // harm because the exception ends the listing.
    for (const json::value& id : data->get_array()) {
        if (!id.is_string())
            throw listingError(codes::invalidCatalog);
        ids.emplace_back(id.get_string());
    }
    // Counts the ids of all pages so far, duplicates included: with the default limit 4,096 pass
    // and 4,097 fail.
    if (ids.size() > limits.maxIds)
        throw listingError(codes::catalogTooLarge);
    const json::value* next = page.if_contains("nextCursor");
    if (platform::isAbsentOrNull(next))
        return std::nullopt;
    if (!next->is_string() || next->get_string().empty())
        throw listingError(codes::invalidCursor);
    std::string cursor(next->get_string());
    // A page that brings nothing but another cursor makes no progress.
    if (data->get_array().empty() || !cursors.insert(cursor).second)
        throw listingError(codes::invalidCursor);
    return cursor;
}

QCoro::Task<std::vector<std::string>> loadedThreadIds(SharedCodexRpc& shared,
                                                      SharedActivityListingLimits limits) {
    std::vector<std::string> ids;
    // Holds every cursor handed out so far, so a server that goes from "a" to "b" and back to "a"
    // is caught at the repeat.
    std::set<std::string> cursors;
    std::optional<std::string> cursor;
    for (std::size_t pages = 1;; ++pages) {
        // Tested before the request: with 64 pages allowed, a cursor on page 64 fails here and no
        // 65th request is sent.
        if (pages > limits.maxPages)
            throw listingError(codes::invalidCursor);
        auto listing = shared.call("thread/loaded/list", pageParams(limits.pageSize, cursor));
        const json::object page = co_await std::move(listing);
        cursor = takePage(page, ids, cursors, limits);
        if (!cursor)
            co_return ids;
    }
}

QCoro::Task<std::map<std::string, json::object>> readRows(SharedCodexRpc& shared,
                                                          std::vector<std::string> ids,
                                                          std::string sourceId,
                                                          SharedActivityListingLimits limits) {
    std::map<std::string, json::object> rows;
    // A limit of 0 is raised to 1, since the loop below would otherwise never advance. With 10 ids
    // and batches of 4 the ranges are 0-3, 4-7 and 8-9.
    const std::size_t batchSize = std::max<std::size_t>(1, limits.readsAtOnce);
    for (std::size_t start = 0; start < ids.size(); start += batchSize) {
        const std::size_t end = std::min(ids.size(), start + batchSize);
        // Every read of a batch is under way before the first is awaited.
        std::vector<QCoro::Task<platform::Outcome<json::object>>> reads;
        for (std::size_t index = start; index < end; ++index)
            reads.push_back(
                platform::outcomeOf(shared.call("thread/read", threadReadParams(ids[index]))));
        // The first failure does not leave the loop: the other reads of the batch are already
        // running and are awaited before anything is thrown.
        platform::Failures failures;
        for (std::size_t index = start; index < end; ++index) {
            auto reading = std::move(reads[index - start]);
            platform::Outcome<json::object> read = co_await std::move(reading);
            if (read.failure) {
                failures.keep(read.failure);
                continue;
            }
            // Caught here so that a malformed answer, like a failed call, still lets the rest of
            // the batch be awaited.
            try {
                if (auto row = activityRow(ids[index], *read.value, sourceId))
                    rows[ids[index]] = std::move(*row);
            } catch (...) {
                failures.keep(std::current_exception());
            }
        }
        // Ends the listing before the next batch starts if this one kept a failure.
        failures.rethrow();
    }
    co_return rows;
}

QCoro::Task<std::map<std::string, json::object>> listRows(SharedCodexRpc& shared,
                                                          SharedActivityListingLimits limits) {
    auto starting = shared.start();
    co_await std::move(starting);
    // Read only after the start, because a completed handshake changes the source id.
    const std::string sourceId = shared.sourceId();
    auto listing = loadedThreadIds(shared, limits);
    std::vector<std::string> ids = co_await std::move(listing);
    auto reading = readRows(shared, std::move(ids), sourceId, limits);
    std::map<std::string, json::object> rows = co_await std::move(reading);
    // A reconnect during the reads gives a new id, such as "shared-7-2" after "shared-7-1". The id
    // keeps its old value until the next handshake completes, so a link that is merely down shows
    // only in the other two tests.
    if (shared.sourceId() != sourceId || !shared.isInitialized() || shared.isClosed())
        throw listingError(codes::disconnected);
    co_return rows;
}

} // namespace

QCoro::Task<SharedActivityListing> listSharedActivity(SharedCodexRpc& shared,
                                                      SharedActivityListingLimits limits) {
    auto listing = platform::outcomeOf(listRows(shared, limits));
    platform::Outcome<std::map<std::string, json::object>> outcome = co_await std::move(listing);
    SharedActivityListing result;
    if (!outcome.failure) {
        result.succeeded = true;
        result.rows = std::move(*outcome.value);
        co_return result;
    }
    // Failures that carry no Codex code are reported under the general `unavailable` code, so a
    // failed result has a reason in either case.
    if (const std::optional<CodexFailure> failure = codexFailure(outcome.failure))
        result.failure = failure->code;
    else
        result.failure = std::string(codes::unavailable);
    co_return result;
}

} // namespace tolvane::codex
