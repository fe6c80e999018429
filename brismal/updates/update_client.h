#pragma once

#include "brismal/updates/desktop_release.h"
#include "marquell/service_endpoints.h"

#include <QCoroTask>
#include <QSslConfiguration>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace brismal {

// The update service or the storage answered something other than what was asked for ("Update
// service unavailable", "Download unavailable", "Download cancelled"), or the exchange itself
// failed (a connection or TLS failure, a time-out, the client closed).
class UpdateWebError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct DesktopUpdateClientOptions {
    // The manifest's origin; none: ServiceEndpoints::current().
    std::optional<marquell::ServiceEndpoints> endpoints;
    UpdateFilesHost files;
    // None uses the system's. A test CA is trusted by adding it here: certificate and host-name
    // checks are never turned off.
    std::optional<QSslConfiguration> tls;
    // From the request until the connection is up.
    std::chrono::milliseconds connectTimeout = std::chrono::seconds(20);
    // For the manifest's head, and between two pieces of its body.
    std::chrono::milliseconds manifestTimeout = std::chrono::seconds(20);
    std::chrono::milliseconds archiveHeadTimeout = std::chrono::seconds(30);
    // Between two pieces of the archive.
    std::chrono::milliseconds archivePieceTimeout = std::chrono::seconds(60);
    qint64 maxManifestBytes = 16'384;
    // What is read, written and flushed at a time: memory stays flat whatever the archive's size.
    qint64 pieceBytes = 256 * 1024;
};

// The network side of the updater: the manifest, the archive's download into the updates
// folder and the archive's check. Lives on the loop; everything it starts holds what it needs,
// so it may go away (after `close`) while a download is still winding down.
class DesktopUpdateClient {
public:
    using Progress = std::function<void(double fraction)>;

    explicit DesktopUpdateClient(DesktopUpdateClientOptions options = {});
    ~DesktopUpdateClient();
    DesktopUpdateClient(const DesktopUpdateClient&) = delete;
    DesktopUpdateClient& operator=(const DesktopUpdateClient&) = delete;

    // Fetches and checks the manifest (redirects not followed). Fails with UpdateWebError,
    // UpdateFormatError ("Release too large" past `maxManifestBytes`, and DesktopRelease::parse's
    // texts), or the JSON parser's error.
    QCoro::Task<DesktopRelease> check();

    // Downloads the release's archive into `folder` (made when missing) as its archive name,
    // through a ".partial" file that never survives a failure, and gives the archive's path. An
    // archive already there that verifies is given at once. `progress` hears received ÷ bytes
    // after each piece. Fails with UpdateWebError ("Download unavailable" for a status other than
    // 200 or a content length other than the release's, "Download cancelled" after `close`),
    // UpdateFormatError ("Size mismatch", "Digest mismatch"), or a file or time-out failure.
    QCoro::Task<QString> download(DesktopRelease release, QString folder, Progress progress);

    // Whether the file's length is the release's and its SHA-256 the release's, read on a
    // worker thread. Fails when the file is missing or unreadable.
    static QCoro::Task<bool> verified(QString file, DesktopRelease release);

    // Aborts what runs at once; later requests fail.
    void close();

private:
    struct Shared;
    class Tracked;
    std::shared_ptr<Shared> m_shared;
};

} // namespace brismal
