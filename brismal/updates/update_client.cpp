/*
 * Fetches the release manifest, downloads its archive and verifies archives by length and SHA-256.
 * Each request waits for the TLS configuration, makes a `Tracked` transfer, awaits its head and
 * then takes body pieces until none is left. The client and its running coroutines share one
 * `Shared`, held by `shared_ptr`, so a coroutine can finish after the client is destroyed. `close`
 * marks that state closed and aborts the transfers registered in it; the coroutines learn of it as
 * an exception from a later await or check.
 */
#include "brismal/updates/update_client.h"

#include "brismal/updates/update_client_transfer.h"
#include "platform/async/worker.h"
#include "platform/hashes.h"
#include "platform/tls_configuration.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <set>

namespace brismal {
namespace {

constexpr qint64 hashBlockBytes = 1024 * 1024;

// Blocking: runs on a worker thread.
bool fileMatches(const QString& path, qint64 bytes, const std::string& sha256) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("Cannot read the archive: " + file.errorString().toStdString());
    // A wrong length settles the answer without hashing anything.
    if (file.size() != bytes)
        return false;
    platform::Sha256 digest;
    while (true) {
        const QByteArray block = file.read(hashBlockBytes);
        // An empty block means the end or a read error, and only `error()` tells them apart. A
        // file of 2.5 MiB gives blocks of 1, 1 and 0.5 MiB, then the empty one.
        if (block.isEmpty()) {
            if (file.error() != QFileDevice::NoError)
                throw std::runtime_error("Cannot read the archive: " +
                                         file.errorString().toStdString());
            break;
        }
        digest.addData(block);
    }
    // Compared as text, so `sha256` has to be in the same hex form, letter case included, that
    // `finishHex` gives.
    return digest.finishHex() == sha256;
}

// The flush pushes QFile's buffer out now, so a full disk fails at this piece and does not go
// unseen until `close`.
void writePiece(QFile& file, const QByteArray& piece) {
    if (file.write(piece) != piece.size() || !file.flush())
        throw std::runtime_error("Cannot write the download: " + file.errorString().toStdString());
}

} // namespace

struct DesktopUpdateClient::Shared {
    explicit Shared(DesktopUpdateClientOptions given)
        : options(std::move(given))
        , endpoints(options.endpoints.value_or(marquell::ServiceEndpoints::current())) {}

    DesktopUpdateClientOptions options;
    marquell::ServiceEndpoints endpoints;
    bool closed = false;
    // Not owned: each `Tracked` enters itself when made and leaves in its destructor.
    std::set<UpdateTransfer*> transfers;

    // Awaited before any transfer is made: its TLS socket would read the system's roots on the
    // loop otherwise, plain http or not.
    QCoro::Task<QSslConfiguration> tls() const {
        // Loaded even when `options.tls` is given and wins, because the loading itself is what has
        // to happen before a socket is made.
        auto loading = platform::defaultTlsConfiguration();
        QSslConfiguration system = co_await std::move(loading);
        co_return options.tls.value_or(std::move(system));
    }

    void throwIfClosed() const {
        if (closed)
            throw UpdateWebError("The update client is closed");
    }
};

// A transfer that `close` can reach while it runs.
class DesktopUpdateClient::Tracked : public UpdateTransfer {
public:
    // The base is built before `m_shared`, so `shared` is still whole when its options are read;
    // the move empties it only afterwards.
    Tracked(std::shared_ptr<Shared> shared, const QSslConfiguration& tls, const QUrl& url,
            qint64 maxBody, bool plainAllowed,
            const QList<QPair<QByteArray, QByteArray>>& headers = {})
        : UpdateTransfer(url, headers,
                         {.tls = tls,
                          .connectTimeout = shared->options.connectTimeout,
                          .pieceBytes = shared->options.pieceBytes,
                          .maxBody = maxBody,
                          .plainAllowed = plainAllowed})
        , m_shared(std::move(shared)) {
        m_shared->transfers.insert(this);
    }
    ~Tracked() { m_shared->transfers.erase(this); }

private:
    std::shared_ptr<Shared> m_shared;
};

DesktopUpdateClient::DesktopUpdateClient(DesktopUpdateClientOptions options)
    : m_shared(std::make_shared<Shared>(std::move(options))) {}

DesktopUpdateClient::~DesktopUpdateClient() {
    close();
}

void DesktopUpdateClient::close() {
    // Set before the aborts, so that a download they wake reports "Download cancelled".
    m_shared->closed = true;
    for (UpdateTransfer* transfer : m_shared->transfers)
        transfer->abort();
}

QCoro::Task<DesktopRelease> DesktopUpdateClient::check() {
    const std::shared_ptr<Shared> shared = m_shared;
    shared->throwIfClosed();
    auto configuring = shared->tls();
    const QSslConfiguration tls = co_await std::move(configuring);
    // `close` may have run during the wait. It would have found no transfer of this call to abort,
    // so one made now would run on unhindered.
    shared->throwIfClosed();
    const DesktopUpdateClientOptions& options = shared->options;
    // Endpoints without TLS are the acceptance service on a loopback address, in an acceptance
    // home only.
    Tracked transfer(shared, tls, shared->endpoints.updateManifestUrl(), options.maxManifestBytes,
                     !shared->endpoints.usesTls(), {{"cache-control", "no-cache"}});
    const TransferHead head = co_await transfer.head(options.manifestTimeout);
    if (head.status != 200)
        throw UpdateWebError("Update service unavailable");
    QByteArray body;
    while (true) {
        auto reading = transfer.nextPiece(options.manifestTimeout);
        const std::optional<QByteArray> piece = co_await std::move(reading);
        if (!piece)
            break;
        body += *piece;
    }
    if (transfer.overLimit())
        throw UpdateFormatError("Release too large");
    co_return DesktopRelease::parseText(
        std::string_view(body.constData(), static_cast<std::size_t>(body.size())),
        static_cast<std::size_t>(options.maxManifestBytes), options.files);
}

QCoro::Task<QString> DesktopUpdateClient::download(DesktopRelease release, QString folder,
                                                   Progress progress) {
    const std::shared_ptr<Shared> shared = m_shared;
    shared->throwIfClosed();
    if (!QDir().mkpath(folder))
        throw std::runtime_error("Cannot create the updates folder");
    const QString archive = QDir(folder).filePath(release.archiveFileName());
    // A file that fails the check stays until the new archive has been verified; one that cannot
    // be read fails the whole download.
    if (QFileInfo::exists(archive)) {
        auto checking = verified(archive, release);
        if (co_await std::move(checking))
            co_return archive;
    }

    auto configuring = shared->tls();
    const QSslConfiguration tls = co_await std::move(configuring);
    shared->throwIfClosed();
    const DesktopUpdateClientOptions& options = shared->options;
    // The archive's address is TLS by the manifest's rules; nothing lets it be plain.
    Tracked transfer(shared, tls, release.url, release.bytes, false);
    const TransferHead head = co_await transfer.head(options.archiveHeadTimeout);
    // An answer without a content length is let through; the count of received bytes and the final
    // check cover it.
    if (head.status != 200 || (head.contentLength && *head.contentLength != release.bytes))
        throw UpdateWebError("Download unavailable");

    const QString partialPath = archive + QStringLiteral(".partial");
    // The partial file is made new, once what stands at its name (a download cut off, a link) is
    // gone, so that nothing is ever written through it.
    QFile::remove(partialPath);
    QFile partial(partialPath);
    if (!partial.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw std::runtime_error("Cannot write the download: " +
                                 partial.errorString().toStdString());
    std::exception_ptr failure;
    try {
        qint64 received = 0;
        while (true) {
            auto reading = transfer.nextPiece(options.archivePieceTimeout);
            const std::optional<QByteArray> piece = co_await std::move(reading);
            if (!piece)
                break;
            // Pieces received before the abort can still be handed out; they are not written any
            // more.
            if (shared->closed)
                throw UpdateWebError("Download cancelled");
            received += piece->size();
            // With `release.bytes` 1000, pieces of 600 and 500 make 1100, so the second is refused
            // before it is written.
            if (received > release.bytes)
                throw UpdateFormatError("Size mismatch");
            writePiece(partial, *piece);
            if (progress)
                progress(static_cast<double>(received) / static_cast<double>(release.bytes));
        }
        if (transfer.overLimit())
            throw UpdateFormatError("Size mismatch");
        partial.close();
        // This also catches a body that ended too short: its length differs, which comes out as
        // "Digest mismatch".
        auto checking = verified(partialPath, release);
        if (!co_await std::move(checking))
            throw UpdateFormatError("Digest mismatch");
        // QFile::rename does not overwrite, so an old archive has to go first.
        if (QFileInfo::exists(archive) && !QFile::remove(archive))
            throw std::runtime_error("Cannot replace the archive");
        if (!QFile::rename(partialPath, archive))
            throw std::runtime_error("Cannot move the download into place");
    } catch (...) {
        // After `close` any error counts as a cancellation, whatever its own text.
        failure = shared->closed ? std::make_exception_ptr(UpdateWebError("Download cancelled"))
                                 : std::current_exception();
    }
    if (failure) {
        // Windows does not remove a file that is still open, hence the close first.
        partial.close();
        QFile::remove(partialPath);
        std::rethrow_exception(failure);
    }
    co_return archive;
}

QCoro::Task<bool> DesktopUpdateClient::verified(QString file, DesktopRelease release) {
    // The worker gets copies of plain values only.
    auto check = [path = file, bytes = release.bytes, sha256 = release.sha256] {
        return fileMatches(path, bytes, sha256);
    };
    auto running = platform::runOnWorker(std::move(check));
    co_return co_await std::move(running);
}

} // namespace brismal
