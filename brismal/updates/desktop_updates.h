#pragma once

#include "brismal/runtime/listener_set.h"
#include "brismal/updates/desktop_release.h"
#include "brismal/updates/update_client.h"
#include "brismal/updates/update_installer.h"
#include "platform/process.h"

#include <QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brismal {

// How a downloaded archive is shown: Explorer with "/select," on Windows, the desktop's file
// manager on its folder elsewhere.
platform::ProcessSpec revealDownloadCommand(const QString& archive);

struct DesktopUpdatesOptions {
    DesktopUpdateClientOptions client;
    // The product version ("2.1.0+2026100904"); by default the running program's.
    std::function<std::string()> productVersion;
    // None: "updates" in the company's folder under the local application data folder.
    std::optional<QString> updatesFolder;
    // The installation to replace, which holds the installation marker; none: the running
    // executable's folder.
    std::optional<QString> installationFolder;
    // The process the install helper waits for; none: this one.
    std::optional<qint64> processId;
    // How the install helper runs in an install folder; by default desktopInstallerHelper.
    std::function<DesktopInstallerHelper(const QString& installFolder)> installerHelper;
    DesktopInstallerOptions installer;
    std::function<platform::ProcessSpec(const QString& archive)> revealCommand;
};

// The observable self-update state: the running version, a newer release, its downloaded
// archive, what runs, and the status text the screens show. Its operations never fail: each
// turns a failure into its one message. Only one of checking, downloading and installing is set
// at a time, and an operation asked for while another runs does nothing. After `dispose` nothing
// changes and no listener hears anything. Lives on the loop in the shared_ptr `create` gives.
class DesktopUpdates : public std::enable_shared_from_this<DesktopUpdates> {
public:
    using Listener = std::function<void()>;

    static std::shared_ptr<DesktopUpdates> create(DesktopUpdatesOptions options = {});
    ~DesktopUpdates();
    DesktopUpdates(const DesktopUpdates&) = delete;
    DesktopUpdates& operator=(const DesktopUpdates&) = delete;

    // "" while not read.
    const std::string& version() const { return m_version; }
    std::int64_t build() const { return m_build; }
    const std::string& message() const { return m_message; }
    const std::optional<DesktopRelease>& release() const { return m_release; }
    const std::optional<QString>& downloaded() const { return m_downloaded; }
    bool checking() const { return m_checking; }
    bool downloading() const { return m_downloading; }
    bool installing() const { return m_installing; }
    double progress() const { return m_progress; }
    bool disposed() const { return m_disposed; }

    // Reads the running version and build, then checks automatically.
    QCoro::Task<void> initialize();
    // An automatic check that fails shows nothing.
    QCoro::Task<void> check(bool automatic = false);
    QCoro::Task<void> download();
    // Hands the downloaded archive to the install helper; true once the helper is ready and the
    // program should quit now.
    QCoro::Task<bool> prepareInstall();
    // Shows the downloaded archive and waits for the file manager to end.
    QCoro::Task<void> revealDownload();
    // Closes the client (a download fails) and forgets every listener.
    void dispose();

    std::uint64_t addListener(Listener listener);
    void removeListener(std::uint64_t ticket);

    struct PrivateTag {};
    DesktopUpdates(PrivateTag, DesktopUpdatesOptions options);

private:
    bool busy() const { return m_checking || m_downloading || m_installing; }
    void notify();
    void setMessage(std::string_view message);
    QString updatesFolder() const;
    QString installationFolder() const;
    void checkInstallationMarker() const;
    // "install.json", then the helper's script.
    void writeHandOff(const DesktopInstallerHelper& helper, const QString& installFolder) const;
    QCoro::Task<void> handOff();
    // What finished installs and older releases left in the updates folder goes, on a worker.
    QCoro::Task<void> removeFinished(std::optional<QString> keepArchive);

    DesktopUpdatesOptions m_options;
    DesktopUpdateClient m_client;
    std::string m_version;
    std::string m_message;
    std::int64_t m_build = 0;
    std::optional<DesktopRelease> m_release;
    std::optional<QString> m_downloaded;
    bool m_checking = false;
    bool m_downloading = false;
    bool m_installing = false;
    double m_progress = 0;
    bool m_disposed = false;
    ListenerSet m_listeners;
};

} // namespace brismal
