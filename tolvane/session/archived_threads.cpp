/*
 * Repeats a refused Codex call on an agent's thread after asking Codex to unarchive that thread,
 * for the case where Codex holds it archived but the agent's record does not. There is at most one
 * unarchive request and one repeat. The first outcome is held as a value meanwhile, so it can
 * still be handed to the caller if the repair is not possible.
 */
#include "tolvane/session/archived_threads.h"

#include "platform/async/failures.h"
#include "tolvane/codex/codex_rpc_exception.h"
#include "tolvane/session/session_service.h"

#include <QLoggingCategory>

namespace tolvane::session {

namespace {

Q_LOGGING_CATEGORY(archiveLog, "pelvaro.session.archive")

using Map = platform::json::object;

Map threadParams(const std::string& threadId) {
    return {{"threadId", threadId}};
}

} // namespace

QCoro::Task<bool> unarchiveThread(SessionService& service, std::string threadId) {
    auto calling =
        platform::failureOf(service.codex().call("thread/unarchive", threadParams(threadId)));
    const platform::Failure failure = co_await std::move(calling);
    if (failure) {
        const auto codex = codex::codexFailure(failure.error);
        qCInfo(archiveLog).nospace() << "Codex did not unarchive thread " << threadId.c_str()
                                     << ": " << (codex ? codex->code.c_str() : "a failure");
    }
    co_return !failure;
}

QCoro::Task<Map> callOnAgentThread(SessionService& service, std::string agentId, std::string method,
                                   Map params) {
    // The repeat needs the method and params again, so they are not moved here.
    auto first = platform::outcomeOf(service.codex().call(method, params));
    platform::Outcome<Map> outcome = co_await std::move(first);
    const auto refusal = codex::codexFailure(outcome.failure);
    // A successful call stops at the first test, so its answer does not depend on the agent still
    // being there.
    if (!refusal || refusal->code != codex::codes::requestRejected ||
        platform::hasValue(service.agent(agentId), "archivedAt"))
        co_return outcome.take();
    // If unarchiving fails too, the caller gets the refusal of the call it asked for.
    if (!co_await unarchiveThread(service, SessionService::threadId(service.agent(agentId))))
        co_return outcome.take();
    // The agent may have gone while Codex unarchived: that is agent_not_found.
    service.agent(agentId);
    auto again = service.codex().call(std::move(method), std::move(params));
    co_return co_await std::move(again);
}

} // namespace tolvane::session
