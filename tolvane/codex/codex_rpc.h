#pragma once

#include "platform/async/broadcast_stream.h"
#include "platform/json.h"
#include "tolvane/codex/codex_rpc_exception.h"

#include <QCoroTask>

#include <optional>
#include <string>

namespace tolvane::codex {

// One request that Codex sends to the client and that expects an answer. `id` is kept exactly
// as received and echoed by `respond`.
struct CodexServerRequest {
    platform::json::value id;
    std::string method;
    platform::json::object params;
};

// The JSON-RPC link to Codex. Notifications are {method, params} objects, Codex's own
// interleaved with the link's connection notifications ("runtime/..."). Both streams stay open
// across reconnects and close with `close`.
class CodexRpc {
public:
    virtual ~CodexRpc() = default;

    virtual platform::BroadcastStream<platform::json::object>& notifications() = 0;
    virtual platform::BroadcastStream<CodexServerRequest>& requests() = 0;

    // Done when an initialized Codex process is attached. Fails with CodexRpcException.
    virtual QCoro::Task<> start() = 0;

    // Starts the link when needed, sends one request and gives its result object (an empty
    // object for a result that is not one). Fails with CodexRpcException only.
    virtual QCoro::Task<platform::json::object>
    call(std::string method, std::optional<platform::json::object> params = std::nullopt) = 0;

    // Writes the answer to a server request; done once it is flushed. Fails with
    // codex_disconnected without a live process, codex_request_too_large when oversized.
    virtual QCoro::Task<> respond(platform::json::value id, platform::json::object result) = 0;

    // Drops the connection and starts a fresh one. Links that cannot reconnect fail with
    // codex_reconnect_failed.
    virtual QCoro::Task<> reconnect();

    // Ends the link for good; done when the process is gone and both streams are closed.
    virtual QCoro::Task<> close() = 0;
};

inline QCoro::Task<> CodexRpc::reconnect() {
    throw CodexRpcException(std::string(codes::reconnectFailed), false);
    co_return;
}

} // namespace tolvane::codex
