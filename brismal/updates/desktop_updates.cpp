/*
 * Takes an update from the version check through the download to showing the archive, telling the
 * listeners as its state changes. initialize has to read the running version first, since check
 * returns at once while that is empty. A successful check stores a newer release for download,
 * which in turn stores the archive's path for revealDownload. Each coroutine holds a shared
 * pointer to the object, so it survives the waits even when its last outside owner lets go.
 */
#include "brismal/updates/desktop_updates.h"

#include "brismal/runtime/desktop_folders.h"
#include "brismal/runtime/desktop_texts.h"
#include "brismal/updates/running_version.h"
#include "brismal/updates/updates_folder.h"
#include "platform/async/failures.h"
#include "platform/async/worker.h"

#include <QDir>

#include <charconv>

namespace brismal {
namespace {

struct RunningVersion {
    std::string version;
    std::int64_t build = 0;
};

// "2.1.0+2026100904": the version before "+", the build after it as a decimal number.
RunningVersion readRunningVersion(const std::string& productVersion) {
    const std::size_t plus = productVersion.find('+');
    // A "+" in first place is refused too, as it leaves no version before it.
    if (plus == std::string::npos || plus == 0)
        throw std::invalid_argument("The product version has no build");
    const std::string_view build = std::string_view(productVersion).substr(plus + 1);
    RunningVersion running{.version = productVersion.substr(0, plus)};
    const auto [end, error] =
        std::from_chars(build.data(), build.data() + build.size(), running.build);
    // The whole build must be read: for "2.1.0+12b" from_chars stops at "b", short of the end, and
    // the text is refused.
    if (build.empty() || error != std::errc() || end != build.data() + build.size() ||
        running.build < 0)
        throw std::invalid_argument("The product version's build is not a number");
    return running;
}

DesktopUpdatesOptions withDefaults(DesktopUpdatesOptions options) {
    if (!options.productVersion)
        options.productVersion = runningProductVersion;
    if (!options.installerHelper)
        options.installerHelper = desktopInstallerHelper;
    if (!options.revealCommand)
        options.revealCommand = revealDownloadCommand;
    return options;
}

} // namespace

std::shared_ptr<DesktopUpdates> DesktopUpdates::create(DesktopUpdatesOptions options) {
    return std::make_shared<DesktopUpdates>(PrivateTag{}, std::move(options));
}

// m_client is built from m_options, so m_options must stay declared before it in the class.
DesktopUpdates::DesktopUpdates(PrivateTag, DesktopUpdatesOptions options)
    : m_options(withDefaults(std::move(options)))
    , m_client(m_options.client) {}

DesktopUpdates::~DesktopUpdates() = default;

QCoro::Task<void> DesktopUpdates::initialize() {
    const auto guard = shared_from_this();
    if (m_disposed)
        co_return;
    try {
        const RunningVersion running = readRunningVersion(m_options.productVersion());
        m_version = running.version;
        m_build = running.build;
    } catch (const std::exception&) {
        // Without a build to compare with, no check may run: the version stays unread.
        m_version.clear();
        m_build = 0;
        setMessage(desktop_texts::versionUnreadable);
        co_return;
    }
    notify();
    // Nothing has been downloaded in this run yet, so no archive is spared. A failed cleaning does
    // not stop the check that follows.
    auto cleaning = removeFinished(std::nullopt);
    co_await std::move(cleaning);
    auto checking = check(true);
    co_await std::move(checking);
}

QCoro::Task<void> DesktopUpdates::check(bool automatic) {
    const auto guard = shared_from_this();
    if (busy() || m_disposed || m_version.empty())
        co_return;
    // Set before the listeners are told and before the first wait, so whoever looks in the
    // meantime finds the check already running.
    m_checking = true;
    setMessage(desktop_texts::checkingForUpdates);
    std::optional<std::string> outcome;
    try {
        auto fetching = m_client.check();
        const DesktopRelease release = co_await std::move(fetching);
        if (release.newerThan(m_version, m_build)) {
            m_release = release;
            outcome = std::string(desktop_texts::newerVersionFound) + release.versionName;
        } else {
            m_release.reset();
            outcome = std::string(desktop_texts::upToDate);
        }
        // Any check that succeeds forgets the earlier archive, and revealDownload then does
        // nothing until the next download. A failed check keeps both the release and the archive.
        m_downloaded.reset();
    } catch (const std::exception&) {
        // A failed automatic check only empties the message; the user is told of a failure just
        // when the check was not automatic.
        outcome = automatic ? std::string() : std::string(desktop_texts::checkFailed);
    }
    m_checking = false;
    setMessage(*outcome);
}

QCoro::Task<void> DesktopUpdates::download() {
    const auto guard = shared_from_this();
    if (!m_release || busy() || m_disposed)
        co_return;
    m_downloading = true;
    m_progress = 0;
    setMessage(desktop_texts::downloadingUpdate);
    std::string_view outcome = desktop_texts::downloadFinished;
    try {
        const QString folder = updatesFolder();
        // The callback holds a weak pointer, so it does not keep the object alive, and a report
        // that comes after dispose changes nothing.
        std::weak_ptr<DesktopUpdates> weak = weak_from_this();
        DesktopUpdateClient::Progress progress = [weak](double fraction) {
            const auto self = weak.lock();
            if (!self || self->m_disposed)
                return;
            self->m_progress = fraction;
            self->notify();
        };
        auto downloading = m_client.download(*m_release, folder, std::move(progress));
        const QString archive = co_await std::move(downloading);
        // The new archive is spared while older ones are cleared. Its path is stored only
        // afterwards, so revealDownload cannot reach it before the cleaning is over.
        auto cleaning = removeFinished(archive);
        co_await std::move(cleaning);
        m_downloaded = archive;
    } catch (const std::exception&) {
        outcome = desktop_texts::downloadFailed;
    }
    // Cleared before the message is set, so listeners told of the outcome no longer see a running
    // download.
    m_downloading = false;
    setMessage(outcome);
}

QCoro::Task<void> DesktopUpdates::revealDownload() {
    const auto guard = shared_from_this();
    if (!m_downloaded || m_disposed)
        co_return;
    // Failures here go to the caller, unlike those in check and download, which become messages.
    auto starting = platform::ChildProcess::start(m_options.revealCommand(*m_downloaded),
                                                  platform::ProcessHandlers{});
    const std::unique_ptr<platform::ChildProcess> shower = co_await std::move(starting);
    const platform::Future<int> exited = shower->exitCode();
    // The wait keeps the child process object alive until the process ends; its exit code is not
    // looked at.
    co_await exited;
}

void DesktopUpdates::dispose() {
    // Set first, so nothing that closing the client sets off can still reach a listener.
    m_disposed = true;
    m_client.close();
    m_listeners.clear();
}

std::uint64_t DesktopUpdates::addListener(Listener listener) {
    return m_listeners.add(std::move(listener));
}

void DesktopUpdates::removeListener(std::uint64_t ticket) {
    m_listeners.remove(ticket);
}

void DesktopUpdates::notify() {
    // A coroutine still waiting when dispose is called runs on to its end and may set fields, but
    // its news stops here.
    if (!m_disposed)
        m_listeners.notify();
}

void DesktopUpdates::setMessage(std::string_view message) {
    m_message = std::string(message);
    notify();
}

QCoro::Task<void> DesktopUpdates::removeFinished(std::optional<QString> keepArchive) {
    const auto guard = shared_from_this();
    QString folder;
    try {
        folder = updatesFolder();
    } catch (const std::exception&) {
        co_return;
    }
    // Removing an unpacked release takes a while; the screens stay responsive meanwhile.
    auto work = [folder, running = RunningBuild{.version = m_version, .build = m_build},
                 keepArchive] { removeFinishedUpdates(folder, running, keepArchive); };
    // The work holds its own copies of the folder, version, build and archive path, so the worker
    // touches no member while the loop goes on.
    auto removing = platform::runOnWorker(std::move(work));
    // What stays is removed another time; it changes nothing else.
    auto removal = platform::failureOf(std::move(removing));
    co_await std::move(removal);
}

QString DesktopUpdates::updatesFolder() const {
    if (m_options.updatesFolder)
        return *m_options.updatesFolder;
    const QString company = companyLocalFolder();
    // Without a local data folder the throw becomes a failed download in download, while
    // removeFinished gives up silently.
    if (company.isEmpty())
        throw std::runtime_error("No local application data folder");
    return QDir(company).filePath(QStringLiteral("updates"));
}

} // namespace brismal
