/*
 * Classifies failures of the Codex link, whether they arrive as exceptions or as JSON error
 * values. An exception's code decides by default whether the request is known to have had no
 * effect, and codexFailure reads both facts back from an exception_ptr. Exhausted descriptors are
 * looked for by one bounded search that serves exceptions and JSON alike, while authentication
 * failures are recognised from a JSON-RPC error's number or message.
 */
#include "tolvane/codex/codex_rpc_exception.h"

#include <QRegularExpression>
#include <QString>

#include <filesystem>
#include <system_error>
#include <variant>
#include <vector>

namespace tolvane::codex {

namespace {

// Codes outside this list, such as codex_disconnected or codex_rpc_timeout, give false: the
// request may already have taken effect, so a caller must not assume that repeating it is
// harmless. A new code also gives false until it is added here.
bool rejectedByDefault(std::string_view code) {
    return code == codes::requestTooLarge || code == codes::methodNotAllowed ||
           code == codes::methodUnavailable || code == codes::authRequired ||
           code == codes::resourceExhausted || code == codes::requestRejected;
}

bool textShowsExhaustion(std::string_view text) {
    static const QRegularExpression pattern(
        QStringLiteral(R"(\b(?:emfile|enfile)\b|\bos error (?:23|24)\b)"));
    // The pattern is written in lower case and has no case option, so the text must be lowered
    // first. Its word boundaries let "os error 24" match but not "os error 240".
    QString lowered = QString::fromUtf8(text.data(), qsizetype(text.size())).toLower();
    return lowered.contains(QStringLiteral("too many open files")) ||
           pattern.match(lowered).hasMatch();
}

using WorkItem = std::variant<std::exception_ptr, const platform::json::value*>;

constexpr std::size_t maxExamined = 64;

// Examines one exception; a JSON value it carries is not looked into.
bool exceptionShowsExhaustion(const std::exception_ptr& error) {
    try {
        // Rethrowing is the way to learn the type behind an exception_ptr. The pointer must not be
        // null, which the public overload checks before it starts the search.
        std::rethrow_exception(error);
    } catch (const CodexRpcException& failure) {
        return failure.code() == codes::resourceExhausted;
    } catch (const platform::SystemError& failure) {
        return platform::isDescriptorExhaustion(failure.errorNumber());
    } catch (const std::system_error& failure) {
        // File-system and socket failures carry the system's number or the C runtime's errno.
        return platform::isDescriptorExhaustion(failure.code());
    } catch (...) {
        return false;
    }
}

// Depth-first walk with an explicit stack, so deep nesting cannot exhaust the call stack. Objects
// are entered through the listed keys alone, and the budget bounds the work on large values; a
// sign beyond the 64th value is missed and gives false. JSON items are pointers into the caller's
// value, which must stay unchanged until the search returns.
bool search(std::vector<WorkItem> work) {
    static constexpr std::string_view keys[] = {"message", "code", "error",  "cause",
                                                "details", "text", "output", "aggregatedOutput"};
    std::size_t examined = 0;
    while (!work.empty() && examined < maxExamined) {
        WorkItem item = std::move(work.back());
        work.pop_back();
        ++examined;
        if (auto* error = std::get_if<std::exception_ptr>(&item)) {
            if (exceptionShowsExhaustion(*error))
                return true;
            continue;
        }
        const platform::json::value& value = *std::get<const platform::json::value*>(item);
        if (value.is_string()) {
            if (textShowsExhaustion(value.get_string()))
                return true;
        } else if (value.is_object()) {
            for (std::string_view key : keys) {
                if (auto* member = value.get_object().if_contains(key))
                    work.emplace_back(member);
            }
        } else if (value.is_array()) {
            const auto& items = value.get_array();
            // The list itself was the examined-th value: it may add what is left of the 64.
            std::size_t room = maxExamined - examined;
            // If the array is the first value examined, `examined` is 1 and `room` is 63, so items
            // 0 to 62 are pushed. Pushing more would be wasted, as the loop ends before reaching
            // them.
            for (std::size_t i = 0; i < items.size() && i < room; ++i)
                work.emplace_back(&items[i]);
        }
    }
    return false;
}

} // namespace

// `code` is copied rather than moved into the first argument, because the second argument reads it
// too and the order of evaluation is not fixed.
CodexRpcException::CodexRpcException(std::string code)
    : CodexRpcException(code, rejectedByDefault(code)) {}

CodexRpcException::CodexRpcException(std::string code, bool rejected)
    : platform::CodedError(std::move(code))
    , m_rejected(rejected) {}

std::optional<CodexFailure> codexFailure(const std::exception_ptr& error) {
    // Rethrowing a null pointer is undefined behaviour, so it is answered before the try block.
    if (!error)
        return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const CodexRpcException& failure) {
        return CodexFailure{failure.code(), failure.rejected()};
    } catch (...) {
        return std::nullopt;
    }
}

bool isCodexResourceExhausted(const std::exception_ptr& error) {
    if (!error)
        return false;
    return search({error});
}

bool isCodexResourceExhausted(const platform::json::value& value) {
    return search({&value});
}

bool isCodexAuthenticationFailure(const platform::json::value& error) {
    static const QRegularExpression pattern(
        QStringLiteral(R"(\b(?:not (?:logged|signed) in|authentication (?:required|failed)|)"
                       R"(unauthorized|invalid (?:api key|access token)|login required)\b)"),
        QRegularExpression::CaseInsensitiveOption);
    if (!error.is_object())
        return false;
    const auto& object = error.get_object();
    if (auto* code = object.if_contains("code")) {
        // A JSON number is stored as a signed, unsigned or floating value, and each accessor
        // answers for its own kind: 401 is found here, 401.0 in the last check. Another number
        // decides nothing and leaves the message to be tested.
        if (auto number = code->if_int64(); number && (*number == 401 || *number == 403))
            return true;
        if (auto number = code->if_uint64(); number && (*number == 401 || *number == 403))
            return true;
        if (auto number = code->if_double(); number && (*number == 401.0 || *number == 403.0))
            return true;
    }
    // With code -32000 and the message "Not logged in", the numbers do not match but the pattern
    // does, giving true. Without a message the answer is false.
    if (auto* message = platform::jsonString(object, "message"))
        return pattern.match(QString::fromUtf8(message->data(), qsizetype(message->size())))
            .hasMatch();
    return false;
}

} // namespace tolvane::codex
