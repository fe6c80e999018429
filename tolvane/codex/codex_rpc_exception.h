#pragma once

#include "platform/errors.h"
#include "platform/json.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::codex {

// The failure of the Codex link. `rejected` is true when the request certainly had no effect:
// the client refused it before sending, or Codex answered it with a JSON-RPC error.
class CodexRpcException : public platform::CodedError {
public:
    // The flag each code carries by default.
    explicit CodexRpcException(std::string code);
    CodexRpcException(std::string code, bool rejected);

    bool rejected() const noexcept { return m_rejected; }

private:
    bool m_rejected;
};

namespace codes {
inline constexpr std::string_view closed = "codex_closed";
inline constexpr std::string_view disconnected = "codex_disconnected";
inline constexpr std::string_view unavailable = "codex_unavailable";
inline constexpr std::string_view rpcTimeout = "codex_rpc_timeout";
inline constexpr std::string_view reconnectFailed = "codex_reconnect_failed";
inline constexpr std::string_view processOwnershipFailed = "codex_process_ownership_failed";
inline constexpr std::string_view requestTooLarge = "codex_request_too_large";
inline constexpr std::string_view methodNotAllowed = "codex_method_not_allowed";
inline constexpr std::string_view methodUnavailable = "codex_method_unavailable";
inline constexpr std::string_view authRequired = "codex_auth_required";
inline constexpr std::string_view resourceExhausted = "codex_resource_exhausted";
inline constexpr std::string_view requestRejected = "codex_request_rejected";
inline constexpr std::string_view invalidCatalog = "codex_invalid_catalog";
inline constexpr std::string_view catalogTooLarge = "codex_catalog_too_large";
inline constexpr std::string_view invalidCursor = "codex_invalid_cursor";
} // namespace codes

// What a CodexRpcException carries, read off a failure without rethrowing it at every site.
struct CodexFailure {
    std::string code;
    bool rejected = false;
};

// The code and flag of `error` when it is a CodexRpcException; none for any other failure and for
// a null pointer.
std::optional<CodexFailure> codexFailure(const std::exception_ptr& error);

// Whether a failure shows exhausted file descriptors: a CodexRpcException with
// codex_resource_exhausted, an operating-system or process-start error with the platform's
// exhaustion number, or text and JSON error values that say so. At most 64 values are examined.
bool isCodexResourceExhausted(const std::exception_ptr& error);
bool isCodexResourceExhausted(const platform::json::value& value);

// Whether a JSON-RPC error value is an authentication failure (401, 403, or a message that says
// so). Consulted only before the handshake completes.
bool isCodexAuthenticationFailure(const platform::json::value& error);

} // namespace tolvane::codex
