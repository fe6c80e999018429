#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

namespace testing_support {

// A private Codex home whose config.toml sends every model request to `baseUrl` (a ModelServer)
// and turns off what would reach the network otherwise (plug-in sync, analytics), so the real
// Codex CLI runs turns offline and without a login. The folder is made under `baseFolder`, never
// the system temp folder (Codex treats the temp folder specially), and removed on destruction.
// Beside the home lies `workspace()`, a folder for the threads' working directory.
class CodexHome {
public:
    CodexHome(const QString& baseFolder, const QString& baseUrl,
              const QString& model = QStringLiteral("mock-model"));

    bool isValid() const { return m_valid; }
    QString path() const;
    QString configPath() const;
    QString workspace() const;
    // An empty HOME: the login shells Codex runs commands in read none of this user's profile,
    // whose start-up (a version manager's lock, say) may hang or differ between machines.
    QString userHome() const;

    // The system environment with CODEX_HOME set to this home, HOME to the empty one, and API
    // keys and base-URL overrides removed.
    QProcessEnvironment environment() const;

    // The config.toml text for a provider at `baseUrl`.
    static QString configText(const QString& baseUrl, const QString& model);

private:
    QTemporaryDir m_root;
    bool m_valid = false;
};

} // namespace testing_support
