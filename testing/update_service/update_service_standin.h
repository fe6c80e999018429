#pragma once

#include "marquell/service_endpoints.h"
#include "testing/http_faults/failing_http_server.h"
#include "testing/http_headers/received_headers.h"

#include <QByteArray>
#include <QSslConfiguration>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QHttpServer;
class QHttpServerResponder;

namespace testing_update_service {

// How the manifest is answered.
enum class ManifestMode {
    normal,
    unavailable, // 503 with a small body
    exactLimit,  // the manifest padded with spaces to exactly 16,384 bytes
    overLimit,   // padded to 16,385 bytes
    stall,       // the head and half of the body, then nothing more
    hugeChunk,   // chunked: a chunk of the largest size there is, and the manifest's first bytes
};

// How the archive is answered. Without a content length the body is sent chunked.
enum class ArchiveMode {
    normal,         // with its content length
    unavailable,    // 404
    wrongLength,    // the archive with a content length one byte larger, and one byte more
    missingLength,  // the archive, no content length
    oneByteTooMany, // the archive and one byte more, no content length
    oneByteTooFew,  // the archive without its last byte, no content length
    stall,          // the head and half of the archive, then nothing more
    hugeChunk,      // chunked: a chunk of the largest size there is, and the archive's first bytes
};

// The release the stand-in publishes: its manifest describes `archive` (size, SHA-256) and
// names it under the releases folder on this stand-in.
struct PublishedRelease {
    std::string versionName = "2.2.0";
    std::int64_t versionCode = 2026120101;
    std::string notes = "修复了若干问题";
    QByteArray archive = "an archive";
};

struct UpdateServiceRequest {
    QString path;
    testing_http::ReceivedHeaders headers;

    // The first header of that name, compared without case; empty when absent.
    QByteArray header(const QByteArray& name) const {
        return testing_http::headerValue(headers, name);
    }
};

// A loopback HTTPS update service and update-files storage in one, on 127.0.0.1 at a free port
// (plain HTTP without a TLS configuration, as the acceptance service is; `fail` needs TLS):
// GET "/updates/v1/desktop/windows" answers the manifest of the published release, GET of the
// archive's path under "/pelvaro/desktop/releases/windows/" answers the archive; anything else
// is 404. Each answer follows the mode set for it. Every request is recorded.
class UpdateServiceStandIn {
public:
    explicit UpdateServiceStandIn(std::optional<QSslConfiguration> serverTls);
    ~UpdateServiceStandIn();
    UpdateServiceStandIn(const UpdateServiceStandIn&) = delete;
    UpdateServiceStandIn& operator=(const UpdateServiceStandIn&) = delete;

    // The failing server's port while a failure is set.
    quint16 port() const { return m_failing ? m_failing->port() : m_port; }
    // "127.0.0.1": the host of the manifest's origin and of the archive's address.
    static std::string host() { return "127.0.0.1"; }
    // The service endpoints whose origin is this stand-in: TLS, or plain in that acceptance home.
    marquell::ServiceEndpoints endpoints(const QString& acceptanceHome = {}) const;

    void publish(PublishedRelease release) { m_release = std::move(release); }
    const PublishedRelease& release() const { return m_release; }
    // Serves exactly these bytes as the manifest instead of the published release's.
    void setManifestBody(std::optional<QByteArray> body) { m_manifestBody = std::move(body); }
    void setManifestMode(ManifestMode mode) { m_manifestMode = mode; }
    void setArchiveMode(ArchiveMode mode) { m_archiveMode = mode; }

    // From now on the stand-in fails in that way (its port changes to the failing server's, and
    // so does the archive's address in the manifest), cutting, slowing or holding the normal
    // answers of the manifest and the archive; requests are counted by the failing server, not
    // recorded here.
    void fail(testing_http::FailureMode mode);
    // Answers as before the failure; the failing server's connections are dropped.
    void recover() { m_failing.reset(); }
    testing_http::FailingHttpServer* failing() const { return m_failing.get(); }

    // The manifest of the published release, as the normal mode serves it.
    QByteArray manifest() const;
    // "/pelvaro/desktop/releases/windows/Pelvaro-<version>-<build>.zip".
    QString archivePath() const;
    // The archive's SHA-256 in lower-case hexadecimal.
    std::string archiveDigest() const;

    const std::vector<UpdateServiceRequest>& requests() const { return m_requests; }
    int requestsFor(const QString& path) const;

private:
    void answerManifest(QHttpServerResponder& responder);
    void answerArchive(QHttpServerResponder& responder);
    void hold(QHttpServerResponder&& responder);

    std::optional<QSslConfiguration> m_tls;
    std::unique_ptr<QHttpServer> m_server;
    quint16 m_port = 0;
    PublishedRelease m_release;
    std::optional<QByteArray> m_manifestBody;
    ManifestMode m_manifestMode = ManifestMode::normal;
    ArchiveMode m_archiveMode = ArchiveMode::normal;
    std::vector<UpdateServiceRequest> m_requests;
    std::vector<std::unique_ptr<QHttpServerResponder>> m_held;
    std::unique_ptr<testing_http::FailingHttpServer> m_failing;
};

} // namespace testing_update_service
