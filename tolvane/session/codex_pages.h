#pragma once

#include "platform/json.h"
#include "tolvane/codex/codex_rpc.h"

#include <QCoroTask>

#include <string>

namespace tolvane::session {

// Reads a Codex list method whole, page by page (100 items asked per page, at most 1,001
// pages). Fails with codex_invalid_catalog when a page's `data` is not a list, invalid_cursor for
// a cursor that is not text, empty or seen before, catalog_too_large past 1,000 cursors; Codex
// failures pass through.
QCoro::Task<platform::json::array> readPages(codex::CodexRpc& client, std::string method,
                                             platform::json::object params = {});

} // namespace tolvane::session
