/*
 * Hands a downloaded archive to a helper process, which replaces the installation once the program
 * has quit. `prepareInstall` guards the state and turns a failure into a message, while `handOff`
 * does the steps and throws. It verifies the archive, then the installation marker, and only then
 * makes an install folder, writes the hand-off into it and starts the helper. The steps rely on
 * `m_release`, `m_downloaded`, `m_version` and `m_build` being set beforehand, and `m_installing`
 * keeps other operations out meanwhile.
 */
#include "brismal/updates/desktop_updates.h"

#include "brismal/runtime/desktop_texts.h"
#include "platform/json.h"
#include "platform/text.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>

namespace brismal {
namespace {

constexpr qint64 markerLimit = 64 * 1024;
constexpr std::string_view markerName = "pelvaro-release.json";
constexpr std::string_view releasePlatform = "windows";

// The switch has no default, so a compiler that warns of unhandled enumerators points here when
// one is added; a value outside the enumeration gets the manual-install text.
std::string_view messageFor(DesktopInstallerFailure failure) {
    switch (failure) {
    case DesktopInstallerFailure::timeout:
        return desktop_texts::installTimedOut;
    case DesktopInstallerFailure::helperFailed:
        return desktop_texts::installHelperFailed;
    case DesktopInstallerFailure::helperExited:
    case DesktopInstallerFailure::launch:
        return desktop_texts::installHelperNotStarted;
    }
    return desktop_texts::installManually;
}

std::string_view messageFor(DesktopInstallerPhase phase) {
    switch (phase) {
    case DesktopInstallerPhase::verifying:
        return desktop_texts::verifyingUpdate;
    case DesktopInstallerPhase::extracting:
        return desktop_texts::extractingUpdate;
    case DesktopInstallerPhase::waiting:
        return desktop_texts::installWaiting;
    }
    return desktop_texts::verifyingUpdate;
}

// Absolute, so that the path does not depend on the helper's working directory: on Windows
// "C:/Apps/tool" becomes "C:\Apps\tool".
std::string nativePath(const QString& path) {
    return QDir::toNativeSeparators(QDir(path).absolutePath()).toStdString();
}

// QSaveFile writes to a temporary file and puts it in place at `commit`, so a failed write leaves
// no half-written file under `path`.
void writeWhole(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw std::runtime_error("Cannot write " + path.toStdString());
}

// A new folder of its own for each attempt; a failed one stays with its "cancelled" file.
QString makeInstallFolder(const QString& updates) {
    if (!QDir().mkpath(updates))
        throw std::runtime_error("Cannot create the updates folder");
    QTemporaryDir made(QDir(updates).filePath(QStringLiteral("install-XXXXXX")));
    if (!made.isValid())
        throw std::runtime_error("Cannot create an install folder");
    // Otherwise the folder would be deleted when `made` goes out of scope at the return.
    made.setAutoRemove(false);
    return made.path();
}

} // namespace

QString DesktopUpdates::installationFolder() const {
    return m_options.installationFolder.value_or(QCoreApplication::applicationDirPath());
}

// Only an installation that carries a marker of this very version and build replaces itself.
void DesktopUpdates::checkInstallationMarker() const {
    QFile file(QDir(installationFolder()).filePath(platform::toQString(markerName)));
    std::optional<platform::json::object> marker;
    if (file.open(QIODevice::ReadOnly)) {
        // One byte past the limit is asked for, so that a file over 65,536 bytes reaches the
        // parser as 65,537 and breaks `maxBytes` instead of being cut to an allowed size.
        const QByteArray bytes = file.read(markerLimit + 1);
        try {
            marker = platform::parseJsonObject(bytes.toStdString(),
                                               {.maxBytes = markerLimit, .maxDepth = 8});
        } catch (const std::exception&) {
        }
    }
    // A missing, unreadable or malformed marker leaves `marker` empty and both pointers null, so
    // all of these end in the one error below.
    const platform::json::string* platform =
        marker ? platform::jsonString(*marker, "platform") : nullptr;
    const platform::json::string* versionName =
        marker ? platform::jsonString(*marker, "versionName") : nullptr;
    // The null checks come first: past them `marker` is known to hold an object, which the
    // `versionCode` line dereferences. With `m_version` "2.1.0" and `m_build` 2026100904, a marker
    // for 2.1.0 with code 2026100903 is refused.
    if (!platform || *platform != releasePlatform || !versionName || *versionName != m_version ||
        platform::jsonInteger(*marker, "versionCode") != m_build)
        throw UpdateFormatError("Unmanaged installation");
}

void DesktopUpdates::writeHandOff(const DesktopInstallerHelper& helper,
                                  const QString& installFolder) const {
    const QDir folder(installFolder);
    const DesktopRelease& release = *m_release;
    const platform::json::object handOff{
        {"pid", m_options.processId.value_or(QCoreApplication::applicationPid())},
        {"target", nativePath(installationFolder())},
        {"archive", nativePath(*m_downloaded)},
        {"sha256", release.sha256},
        {"bytes", release.bytes},
        {"platform", releasePlatform},
        {"versionName", release.versionName},
        {"versionCode", release.versionCode},
    };
    writeWhole(folder.filePath(QStringLiteral("install.json")),
               QByteArray::fromStdString(platform::dumpJson(handOff)));
    QFile asset(helper.asset);
    if (!asset.open(QIODevice::ReadOnly))
        throw std::runtime_error("The install helper is missing");
    writeWhole(folder.filePath(helper.scriptName), asset.readAll());
}

QCoro::Task<bool> DesktopUpdates::prepareInstall() {
    const auto guard = shared_from_this();
    if (!m_downloaded || !m_release || busy() || m_disposed)
        co_return false;
    // Set before the first await, so that a second call made meanwhile finds `busy()` true and
    // returns false.
    m_installing = true;
    setMessage(desktop_texts::verifyingUpdate);
    std::string_view failure;
    try {
        auto handing = handOff();
        co_await std::move(handing);
    } catch (const DesktopInstallerException& error) {
        failure = messageFor(error.failure());
    } catch (const std::exception&) {
        failure = desktop_texts::installManually;
    }
    if (failure.empty()) {
        // Installing stays set: the program quits now and the helper takes over.
        setMessage(desktop_texts::installReady);
        co_return true;
    }
    // `m_downloaded` and `m_release` stay, so the same archive can be tried again.
    m_installing = false;
    setMessage(failure);
    co_return false;
}

QCoro::Task<void> DesktopUpdates::handOff() {
    // Checked again here because the file may have changed on disk since it was downloaded.
    auto checking = DesktopUpdateClient::verified(*m_downloaded, *m_release);
    if (!co_await std::move(checking))
        throw UpdateFormatError("Digest mismatch");
    checkInstallationMarker();
    const QString folder = makeInstallFolder(updatesFolder());
    const DesktopInstallerHelper helper = m_options.installerHelper(folder);
    writeHandOff(helper, folder);
    // The callback holds no strong reference, so an installer that keeps it does not keep this
    // object alive.
    std::weak_ptr<DesktopUpdates> weak = weak_from_this();
    std::function<void(DesktopInstallerPhase)> onPhase = [weak](DesktopInstallerPhase phase) {
        if (const auto self = weak.lock())
            self->setMessage(messageFor(phase));
    };
    auto preparing = prepareDesktopInstaller(helper.arguments, helper.executable,
                                             std::move(onPhase), folder, m_options.installer);
    co_await std::move(preparing);
}

} // namespace brismal
