#include "testing/real_codex/real_codex.h"

using namespace std::chrono_literals;

namespace testing_support {

tolvane::codex::ProcessCodexRpcOptions realCodexOptions(const QString& sourceDir,
                                                        const CodexHome& home) {
    using tolvane::codex::environmentValue;
    using tolvane::codex::setEnvironmentValue;
    tolvane::codex::ProcessCodexRpcOptions options;
    const QProcessEnvironment base = home.environment();
    tolvane::codex::CodexEnvironment environment;
    for (const QString& name : base.keys())
        environment.emplace_back(name, base.value(name));
    const QString bin = sourceDir + QStringLiteral("/.deps/codex/node_modules/.bin");
    const QString path = environmentValue(environment, QStringLiteral("PATH")).value_or(QString());
    setEnvironmentValue(environment, QStringLiteral("PATH"), bin + QLatin1Char(':') + path);
    options.environment = std::move(environment);
    options.reconnectDelays = {0ms, 100ms, 100ms};
    options.probeLimit = 15s;
    options.walkBudget = 60s;
    options.handshakeLimit = 30s;
    return options;
}

} // namespace testing_support
