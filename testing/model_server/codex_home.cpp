/*
 * Builds a temporary folder tree for the Codex CLI and the environment that points the CLI at it.
 * The constructor does the disk work in order: a unique root, its three subfolders, then the
 * config file. Only the last step makes the object valid, so `isValid()` must be checked before
 * use; the path methods just join names to the root and check nothing.
 */
#include "testing/model_server/codex_home.h"

#include <QDir>
#include <QSaveFile>

namespace testing_support {

namespace {

// QTemporaryDir does not create missing parents, so the base folder is made first. It replaces the
// X's with random characters, which keeps homes under one base apart.
QString templateUnder(const QString& baseFolder) {
    QDir().mkpath(baseFolder);
    return QDir(baseFolder).filePath(QStringLiteral("codex-home-XXXXXX"));
}

} // namespace

CodexHome::CodexHome(const QString& baseFolder, const QString& baseUrl, const QString& model)
    : m_root(templateUnder(baseFolder)) {
    if (!m_root.isValid())
        return;
    QDir root(m_root.path());
    if (!root.mkpath(QStringLiteral("home")) || !root.mkpath(QStringLiteral("work")) ||
        !root.mkpath(QStringLiteral("user")))
        return;
    QSaveFile config(configPath());
    if (!config.open(QIODevice::WriteOnly))
        return;
    // QSaveFile moves the text into place only on `commit`, which also reports an earlier failed
    // write, so no half-written config is left.
    config.write(configText(baseUrl, model).toUtf8());
    m_valid = config.commit();
}

QString CodexHome::path() const {
    return QDir(m_root.path()).filePath(QStringLiteral("home"));
}

QString CodexHome::configPath() const {
    return QDir(path()).filePath(QStringLiteral("config.toml"));
}

QString CodexHome::workspace() const {
    return QDir(m_root.path()).filePath(QStringLiteral("work"));
}

QString CodexHome::userHome() const {
    return QDir(m_root.path()).filePath(QStringLiteral("user"));
}

QProcessEnvironment CodexHome::environment() const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"OPENAI_API_KEY", "CODEX_API_KEY", "OPENAI_BASE_URL", "CODEX_SANDBOX",
                             "CODEX_THREAD_ID", "RUST_LOG"})
        environment.remove(QString::fromLatin1(name));
    // These replace any values inherited from the system environment.
    environment.insert(QStringLiteral("CODEX_HOME"), path());
    environment.insert(QStringLiteral("HOME"), userHome());
    return environment;
}

// Both values go unescaped between TOML quotes, so they must contain no quote or backslash. `arg`
// fills both places in one pass, so a "%2" inside the URL stays as it is.
QString CodexHome::configText(const QString& baseUrl, const QString& model) {
    // No env_key and no auth: a provider without them is called without credentials. Zero
    // retries make a scripted error fail its turn at once.
    return QStringLiteral(R"(model = "%2"
model_provider = "pelvaro_test"
check_for_update_on_startup = false

[analytics]
enabled = false

[features]
plugins = false

[model_providers.pelvaro_test]
name = "pelvaro test model"
base_url = "%1"
wire_api = "responses"
request_max_retries = 0
stream_max_retries = 0
)")
        .arg(baseUrl, model);
}

} // namespace testing_support
