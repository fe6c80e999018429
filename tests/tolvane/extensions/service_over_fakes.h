#pragma once

#include "testing/codex_rpc_fake/codex_rpc_fake.h"
#include "testing/session_fakes/session_fakes.h"
#include "testing/test_main/await.h"
#include "tolvane/session/session_service.h"

#include <QString>

#include <memory>
#include <vector>

namespace extensions_tests {

// A started session service in `dataFolder` whose Codex, activity source and legacy check are
// fakes: what the extensions read of the session service, and nothing more.
inline std::unique_ptr<tolvane::session::SessionService>
startedServiceOverFakes(const QString& dataFolder) {
    auto service = std::make_unique<tolvane::session::SessionService>(
        dataFolder, std::vector<QString>{},
        std::make_shared<testing_support::FakeLegacyOwnerVerifier>(),
        std::make_shared<testing_support::FakeActivitySource>(),
        std::make_shared<testing_support::FakeCodexRpc>(),
        [](QString) { return std::make_unique<testing_support::FakeCodexRpc>(); });
    testing_support::await(service->start());
    return service;
}

} // namespace extensions_tests
