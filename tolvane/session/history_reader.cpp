#include "tolvane/session/history_reader.h"

#include "tolvane/session/runtime_exception.h"

namespace tolvane::session {

HistoryReader::HistoryReader(SessionService&) {}
HistoryReader::~HistoryReader() = default;

QCoro::Task<HistoryReader::Map> HistoryReader::fetchNative(std::string, Map) {
    throw RuntimeException("unsupported_command");
    co_return Map{};
}

QCoro::Task<HistoryReader::Map> HistoryReader::resolveNative(std::string) {
    throw RuntimeException("unsupported_command");
    co_return Map{};
}

QCoro::Task<HistoryReader::Map> HistoryReader::timeline(Map) {
    throw RuntimeException("unsupported_command");
    co_return Map{};
}

QCoro::Task<HistoryReader::Map> HistoryReader::readHistoryContent(Map) {
    throw RuntimeException("extension_unavailable");
    co_return Map{};
}

QCoro::Task<HistoryReader::Map> HistoryReader::readThreadForAgent(std::string) {
    throw RuntimeException("unsupported_command");
    co_return Map{};
}

QCoro::Task<HistoryReader::Map> HistoryReader::readNativeThread(std::string) {
    throw RuntimeException("unsupported_command");
    co_return Map{};
}

void HistoryReader::queueTitleRefresh(const std::string&) {}

QCoro::Task<> HistoryReader::settle() {
    co_return;
}

} // namespace tolvane::session
