#include "tolvane/session/model_catalog.h"

#include "tolvane/session/runtime_exception.h"

namespace tolvane::session {

ModelCatalog::ModelCatalog(SessionService&, ProjectClientFactory) {}
ModelCatalog::~ModelCatalog() = default;

QCoro::Task<ModelCatalog::Map> ModelCatalog::models(Map) {
    throw RuntimeException("unsupported_command");
    co_return Map{};
}

QCoro::Task<ModelCatalog::Map> ModelCatalog::configure(std::string, Map) {
    throw RuntimeException("unsupported_command");
    co_return Map{};
}

QCoro::Task<> ModelCatalog::closeClients() { co_return; }

} // namespace tolvane::session
