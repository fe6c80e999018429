#pragma once

#include "platform/json.h"
#include "tolvane/codex/shared_codex_rpc.h"

#include <QCoroTask>

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace tolvane::codex {

struct SharedActivityListingLimits {
    std::size_t pageSize = 100;
    std::size_t maxIds = 4'096;
    // A server that keeps handing out cursors must not keep the listing (and every refresh that
    // waits for it) going: 4,096 ids take 41 full pages, and the margin allows short pages.
    std::size_t maxPages = 64;
    std::size_t readsAtOnce = 4;
};

// What one listing of the running app-server found. On failure the rows are empty and `failure`
// names why ("codex_invalid_catalog", "codex_catalog_too_large", "codex_invalid_cursor",
// "codex_disconnected", or the code of a failed call).
struct SharedActivityListing {
    bool succeeded = false;
    std::map<std::string, platform::json::object> rows;
    std::optional<std::string> failure;
};

// Starts the shared client, pages through `thread/loaded/list`, reads each thread's metadata
// without turns (`readsAtOnce` at a time) and makes an activity row, stamped with the connection's
// source id, of every thread whose status type is "active" or "idle". Succeeds only when the
// connection it started on is still the client's, initialized and open, at the end. Never fails.
// The client must outlive the listing.
QCoro::Task<SharedActivityListing> listSharedActivity(SharedCodexRpc& shared,
                                                      SharedActivityListingLimits limits = {});

} // namespace tolvane::codex
