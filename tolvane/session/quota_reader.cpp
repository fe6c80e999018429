#include "tolvane/session/quota_reader.h"

#include "tolvane/session/runtime_exception.h"

namespace tolvane::session {

QuotaReader::QuotaReader(SessionService&) {}
QuotaReader::~QuotaReader() = default;

QCoro::Task<QuotaReader::Map> QuotaReader::read() {
    throw RuntimeException("unsupported_command");
    co_return Map{};
}

} // namespace tolvane::session
