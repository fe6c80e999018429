#include "brismal/shell/startup_registration.h"

#include "platform/atomic_file.h"
#include "platform/file_system.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>

#include <cerrno>

namespace brismal {

namespace {

Q_LOGGING_CATEGORY(autostartLog, "pelvaro.app.autostart")

// One word of an Exec line: quoted, with the characters the desktop-entry format reserves inside
// quotes escaped, so a path with spaces, quotes or "$" stays one argument and runs nothing else.
std::string quotedWord(std::string_view word) {
    std::string quoted = "\"";
    for (char c : word) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// The Exec value as the file stores it: "%" is a field code and "\" the string escape of the
// format itself.
std::string execValue(const std::string& quotedExecutable, const std::vector<std::string>& args) {
    std::string_view executable = quotedExecutable;
    if (executable.size() >= 2 && executable.front() == '"' && executable.back() == '"')
        executable = executable.substr(1, executable.size() - 2);
    std::string line = quotedWord(executable);
    for (const auto& argument : args)
        line += " " + argument;
    std::string stored;
    for (char c : line) {
        if (c == '%')
            stored += '%';
        else if (c == '\\')
            stored += '\\';
        stored += c;
    }
    return stored;
}

class XdgAutostart final : public PluginStartup {
public:
    explicit XdgAutostart(QString folder)
        : m_folder(std::move(folder)) {}

    void setup(std::string name, std::string executable,
               std::vector<std::string> arguments) override {
        m_name = std::move(name);
        m_exec = execValue(executable, arguments);
        // Set up once at start: what writes of the entry cut off by a kill left stays otherwise.
        for (const QString& removed : platform::removeAtomicWriteLeftovers(entryPath()))
            qCInfo(autostartLog).nospace()
                << "removed " << removed
                << ", left by a write of the autostart entry that was cut off";
    }

    QCoro::Task<bool> isEnabled() override {
        QFile file(entryPath());
        if (!file.exists())
            co_return false;
        if (!file.open(QIODevice::ReadOnly))
            throw platform::FileSystemError(errno, file.fileName(),
                                            "cannot read the autostart entry");
        bool execMatches = false;
        bool switchedOff = false;
        for (const QByteArray& raw : file.readAll().split('\n')) {
            const QByteArray line = raw.trimmed();
            const qsizetype equals = line.indexOf('=');
            if (equals < 0)
                continue;
            const QByteArray key = line.left(equals).trimmed();
            const QByteArray value = line.mid(equals + 1).trimmed();
            if (key == "Exec")
                execMatches = value.toStdString() == m_exec;
            else if (key == "Hidden")
                switchedOff |= value == "true";
            else if (key == "X-GNOME-Autostart-enabled")
                switchedOff |= value == "false";
        }
        co_return execMatches && !switchedOff;
    }

    QCoro::Task<bool> enable() override {
        QDir().mkpath(m_folder);
        const std::string entry = "[Desktop Entry]\nType=Application\nName=" + m_name +
                                  "\nExec=" + m_exec + "\nX-GNOME-Autostart-enabled=true\n";
        // Once renamed, the entry is what the next start finds: a failed flush of the folder must
        // not report the registration as failed.
        platform::replaceFileAtomically(
            entryPath(), entry,
            {.pendingPath = {}, .folderFlush = platform::FolderFlush::bestEffort});
        co_return true;
    }

    QCoro::Task<bool> disable() override {
        QFile file(entryPath());
        if (file.exists() && !file.remove())
            throw platform::FileSystemError(errno, file.fileName(),
                                            "cannot remove the autostart entry");
        co_return true;
    }

private:
    QString entryPath() const {
        return m_folder + u'/' + QString::fromStdString(m_name) + QStringLiteral(".desktop");
    }

    QString m_folder;
    std::string m_name;
    std::string m_exec;
};

} // namespace

std::unique_ptr<PluginStartup> makeAutostartEntry(QString folder) {
    return std::make_unique<XdgAutostart>(std::move(folder));
}

} // namespace brismal
