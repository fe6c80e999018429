/*
 * Builds the environment, options and request parameters for running the Codex CLI installed under
 * a source folder. realCodexEnvironment() extends the test home's environment, realCodexOptions()
 * turns the result into name and value pairs and sets the time limits, and
 * realSharedCodexOptions() adds the native executable to those options. The thread and turn
 * functions build JSON and depend on none of this.
 */
#include "testing/real_codex/real_codex.h"

using namespace std::chrono_literals;

namespace testing_support {

QProcessEnvironment realCodexEnvironment(const QString& sourceDir, const CodexHome& home) {
    QProcessEnvironment environment = home.environment();
    const QString bin = sourceDir + QStringLiteral("/.deps/codex/node_modules/.bin");
    // insert() replaces the old PATH, so its value is read and put behind the CLI's folder: "/src"
    // and "/usr/bin" give "/src/.deps/codex/node_modules/.bin:/usr/bin".
    environment.insert(QStringLiteral("PATH"),
                       bin + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
    return environment;
}

tolvane::codex::ProcessCodexRpcOptions realCodexOptions(const QString& sourceDir,
                                                        const CodexHome& home) {
    tolvane::codex::ProcessCodexRpcOptions options;
    const QProcessEnvironment base = realCodexEnvironment(sourceDir, home);
    tolvane::codex::CodexEnvironment environment;
    for (const QString& name : base.keys())
        environment.emplace_back(name, base.value(name));
    options.environment = std::move(environment);
    options.reconnectDelays = {0ms, 100ms, 100ms};
    options.probeLimit = 15s;
    options.walkBudget = 60s;
    options.handshakeLimit = 30s;
    return options;
}

QString realCodexExecutable(const QString& sourceDir) {
    // The path names the x86-64 Linux package, so it fits that platform only.
    return sourceDir + QStringLiteral("/.deps/codex/node_modules/@openai/codex-linux-x64/vendor/"
                                      "x86_64-unknown-linux-musl/bin/codex");
}

tolvane::codex::ProcessCodexRpcOptions realSharedCodexOptions(const QString& sourceDir,
                                                              const CodexHome& home) {
    tolvane::codex::ProcessCodexRpcOptions options = realCodexOptions(sourceDir, home);
    // The arrow needs an environment that is already set, which realCodexOptions() has done.
    options.environment->emplace_back(QStringLiteral("PELVARO_CODEX_EXECUTABLE"),
                                      realCodexExecutable(sourceDir));
    options.timeout = 10s;
    return options;
}

platform::json::object threadStartParams(const QString& cwd) {
    return {{"cwd", cwd.toStdString()}};
}

platform::json::object turnStartParams(const std::string& threadId, const std::string& text) {
    namespace json = platform::json;
    // The input is an array even for one text: "hi" becomes a single object with type "text" and
    // text "hi".
    return {{"threadId", threadId},
            {"input", json::array{json::object{{"type", "text"}, {"text", text}}}}};
}

} // namespace testing_support
