#include "tolvane/session/turn_engine.h"

#include "tolvane/session/runtime_exception.h"

namespace tolvane::session {

TurnEngine::TurnEngine(SessionService&) {}
TurnEngine::~TurnEngine() = default;

QCoro::Task<TurnEngine::Map> TurnEngine::send(std::string, Map, std::string) {
    throw RuntimeException("unsupported_command");
    co_return Map{};
}

QCoro::Task<TurnEngine::Map> TurnEngine::answerPermission(Map, std::string) {
    throw RuntimeException("unsupported_command");
    co_return Map{};
}

void TurnEngine::onNotification(const Map&) {}
void TurnEngine::onServerRequest(const codex::CodexServerRequest&) {}
void TurnEngine::retireAsyncQuestions(const std::string&) {}

} // namespace tolvane::session
