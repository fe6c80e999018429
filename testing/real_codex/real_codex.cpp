#include "testing/real_codex/real_codex.h"

using namespace std::chrono_literals;

namespace testing_support {

tolvane::codex::ProcessCodexRpcOptions realCodexOptions(const QString& sourceDir,
                                                        const CodexHome& home) {
    using tolvane::codex::environmentValue;
    using tolvane::codex::setEnvironmentValue;
    tolvane::codex::ProcessCodexRpcOptions options;
    options.environment = tolvane::codex::systemCodexEnvironment();
    auto& environment = *options.environment;
    const QString bin = sourceDir + QStringLiteral("/.deps/codex/node_modules/.bin");
    const QString path = environmentValue(environment, QStringLiteral("PATH")).value_or(QString());
    setEnvironmentValue(environment, QStringLiteral("PATH"), bin + QLatin1Char(':') + path);
    setEnvironmentValue(environment, QStringLiteral("CODEX_HOME"), home.path());
    std::erase_if(environment, [](const auto& entry) {
        return entry.first == QStringLiteral("OPENAI_API_KEY") ||
               entry.first == QStringLiteral("CODEX_API_KEY") ||
               entry.first == QStringLiteral("OPENAI_BASE_URL");
    });
    options.reconnectDelays = {0ms, 100ms, 100ms};
    options.probeLimit = 15s;
    options.walkBudget = 60s;
    options.handshakeLimit = 30s;
    return options;
}

} // namespace testing_support
