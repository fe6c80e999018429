/*
 * Serves a release manifest and its archive on the loopback address, and can spoil either answer
 * on request. A single handler records the request, compares its path and passes the responder to
 * the manifest or archive answer, which picks body and framing by the current mode. The manifest
 * is built from the published release, so size, digest and address follow the archive and the
 * port. After fail(), a second server on another port answers from the same release until
 * recover().
 */
#include "testing/update_service/update_service_standin.h"

#include "marquell/service_constants.h"
#include "platform/hashes.h"
#include "platform/json.h"

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>

#include <stdexcept>

namespace testing_update_service {
namespace {

constexpr qsizetype manifestLimit = 16'384;

using Status = QHttpServerResponder::StatusCode;

// One chunk of a chunked body and, when `last`, the chunk that ends it.
QByteArray chunked(const QByteArray& bytes, bool last) {
    QByteArray out;
    // A chunk of size zero would end the body, so empty input writes none. Ten bytes, "an
    // archive", become "a", CRLF, the bytes, CRLF, and then the closing "0" chunk.
    if (!bytes.isEmpty())
        out += QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n";
    if (last)
        out += "0\r\n\r\n";
    return out;
}

void answerWhole(QHttpServerResponder& responder, Status status, const QByteArray& type,
                 const QByteArray& body, std::optional<qsizetype> declaredLength) {
    responder.writeStatusLine(status);
    responder.writeHeader("content-type", type);
    // The declared length is sent as given and not checked against the body, so callers must pass
    // the number of bytes they mean to announce.
    if (declaredLength) {
        responder.writeHeader("content-length", QByteArray::number(*declaredLength));
        responder.writeBody(body);
    } else {
        responder.writeHeader("transfer-encoding", "chunked");
        responder.writeBody(chunked(body, true));
    }
}

// The head of a 200 with `body`'s whole length, and half of the body: a stalled answer.
void answerHalf(QHttpServerResponder& responder, const QByteArray& type, const QByteArray& body) {
    responder.writeStatusLine(Status::Ok);
    responder.writeHeader("content-type", type);
    responder.writeHeader("content-length", QByteArray::number(body.size()));
    // For a ten-byte body the head promises 10 and 5 are sent. The caller must then keep the
    // responder, so that the client goes on waiting for the rest.
    responder.writeBody(body.left(body.size() / 2));
}

// A chunked 200 whose one chunk claims 2^63 - 1 bytes, followed by the first of `body`.
void answerHugeChunk(QHttpServerResponder& responder, const QByteArray& type,
                     const QByteArray& body) {
    responder.writeStatusLine(Status::Ok);
    responder.writeHeader("content-type", type);
    responder.writeHeader("transfer-encoding", "chunked");
    responder.writeBody("7fffffffffffffff\r\n" + body.left(64));
}

// The bytes on the wire of a whole answer with its length.
QByteArray wholeAnswer(int status, const QByteArray& type, const QByteArray& body) {
    // Written by hand because the failing server takes raw bytes instead of a responder. The
    // length is that of the full body, so an answer cut on the way is recognisably short.
    return "HTTP/1.1 " + QByteArray::number(status) + " Stand-in\r\ncontent-type: " + type +
           "\r\ncontent-length: " + QByteArray::number(body.size()) +
           "\r\nconnection: close\r\n\r\n" + body;
}

} // namespace

UpdateServiceStandIn::UpdateServiceStandIn(std::optional<QSslConfiguration> serverTls)
    : m_tls(std::move(serverTls))
    , m_server(std::make_unique<QHttpServer>()) {
    // TLS has to be set up before listen() below, so that the port speaks it from the first
    // connection.
    if (m_tls)
        m_server->sslSetup(*m_tls);
    // No routes are registered, so requests of whatever path and method land in this handler. It
    // captures this, which holds because the class can't be copied or moved.
    m_server->setMissingHandler(
        [this](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
            const QString path = request.url().path();
            m_requests.push_back({.path = path, .headers = request.headers()});
            const bool get = request.method() == QHttpServerRequest::Method::Get;
            const QString manifestPath =
                QString::fromUtf8(marquell::service::updateManifestPath.data(),
                                  marquell::service::updateManifestPath.size());
            if (get && path == manifestPath) {
                answerManifest(responder);
                // Holding comes after the answer, since it moves the responder away and nothing
                // could be written through it afterwards.
                if (m_manifestMode == ManifestMode::stall)
                    hold(std::move(responder));
            } else if (get && path == archivePath()) {
                answerArchive(responder);
                if (m_archiveMode == ArchiveMode::stall)
                    hold(std::move(responder));
            } else {
                answerWhole(responder, Status::NotFound, "text/plain", "not found", 9);
            }
        });
    // Port 0 lets the system pick a free one; listen() returns the chosen port, or 0 on failure.
    m_port = m_server->listen(QHostAddress::LocalHost, 0);
    if (m_port == 0)
        throw std::runtime_error("the update service stand-in cannot listen");
}

// Defined here, where QHttpServer is a complete type; the header only declares it, and the
// unique_ptr needs the full type to delete it.
UpdateServiceStandIn::~UpdateServiceStandIn() = default;

// Reads port() at the time of the call, so ask again after fail() or recover(). The acceptance
// home matters only without TLS.
marquell::ServiceEndpoints UpdateServiceStandIn::endpoints(const QString& acceptanceHome) const {
    if (!m_tls)
        return marquell::ServiceEndpoints::fromAcceptancePort(port(), acceptanceHome, {},
                                                              QString::fromStdString(host()));
    return marquell::ServiceEndpoints::secure({.host = host()}, port());
}

void UpdateServiceStandIn::fail(testing_http::FailureMode mode) {
    if (!m_tls)
        throw std::logic_error("the plain update service stand-in does not fail");
    // The callback builds its answer per request, so a release published later is served too, and
    // manifest() then names the failing server's port. The manifest and archive modes and a body
    // set by hand are not consulted here. A repeated fail() constructs the new server before the
    // old one is destroyed.
    m_failing = std::make_unique<testing_http::FailingHttpServer>(
        *m_tls, std::move(mode), [this](const testing_http::FailingRequest& request) {
            // The raw target may carry a query, which is cut off so that the comparison sees the
            // path alone, as the normal handler does.
            const qsizetype query = request.target.indexOf('?');
            const QByteArray path = query < 0 ? request.target : request.target.left(query);
            const bool manifestAsked = path.toStdString() == marquell::service::updateManifestPath;
            const bool archiveAsked = path == archivePath().toUtf8();
            if (!manifestAsked && !archiveAsked)
                return wholeAnswer(404, "text/plain", "not found");
            return manifestAsked ? wholeAnswer(200, "application/json", manifest())
                                 : wholeAnswer(200, "application/zip", m_release.archive);
        });
}

QByteArray UpdateServiceStandIn::manifest() const {
    const platform::json::object manifest{
        {"schemaVersion", 1},
        {"platform", "windows"},
        {"arch", "x64"},
        {"versionName", m_release.versionName},
        {"versionCode", m_release.versionCode},
        {"bytes", m_release.archive.size()},
        {"sha256", archiveDigest()},
        {"notes", m_release.notes},
        {"url", "https://" + host() + ":" + std::to_string(port()) + archivePath().toStdString()},
    };
    return QByteArray::fromStdString(platform::dumpJson(manifest));
}

// The file name joins version name and code: the default release ends in
// "Pelvaro-2.2.0-2026120101.zip". The manifest's address and both request handlers use this one
// method, so they can't disagree.
QString UpdateServiceStandIn::archivePath() const {
    return QString::fromUtf8(marquell::service::updateArchivePathPrefix.data(),
                             marquell::service::updateArchivePathPrefix.size()) +
           QStringLiteral("Pelvaro-%1-%2.zip")
               .arg(QString::fromStdString(m_release.versionName))
               .arg(m_release.versionCode);
}

std::string UpdateServiceStandIn::archiveDigest() const {
    // The explicit size keeps zero bytes inside the archive from ending the digest early.
    return platform::sha256Hex(
        std::string_view(m_release.archive.constData(), m_release.archive.size()));
}

int UpdateServiceStandIn::requestsFor(const QString& path) const {
    int count = 0;
    for (const UpdateServiceRequest& request : m_requests)
        count += request.path == path ? 1 : 0;
    return count;
}

void UpdateServiceStandIn::answerManifest(QHttpServerResponder& responder) {
    // A body set by hand replaces the generated one, and the modes below then pad, halve or cut
    // that body instead.
    QByteArray body = m_manifestBody.value_or(manifest());
    switch (m_manifestMode) {
    case ManifestMode::normal:
        break;
    case ManifestMode::unavailable:
        // The 23 is the byte count of this literal and must change with it.
        answerWhole(responder, Status::ServiceUnavailable, "application/json",
                    R"({"error":"unavailable"})", 23);
        return;
    case ManifestMode::exactLimit:
    case ManifestMode::overLimit: {
        const qsizetype size = manifestLimit + (m_manifestMode == ManifestMode::overLimit ? 1 : 0);
        // Without this check the padding count would go negative. A 300-byte manifest gets 16,084
        // spaces for the exact limit and 16,085 for one over.
        if (body.size() > size)
            throw std::logic_error("the manifest is already larger than the padding");
        // White space after the object is still one JSON text.
        body += QByteArray(size - body.size(), ' ');
        break;
    }
    case ManifestMode::stall:
        answerHalf(responder, "application/json", body);
        return;
    case ManifestMode::hugeChunk:
        answerHugeChunk(responder, "application/json", body);
        return;
    }
    // Reached by the normal and the two padded modes; the others have already answered and
    // returned.
    answerWhole(responder, Status::Ok, "application/json", body, body.size());
}

void UpdateServiceStandIn::answerArchive(QHttpServerResponder& responder) {
    const QByteArray& archive = m_release.archive;
    const QByteArray type = "application/zip";
    switch (m_archiveMode) {
    case ArchiveMode::normal:
        answerWhole(responder, Status::Ok, type, archive, archive.size());
        return;
    case ArchiveMode::unavailable:
        answerWhole(responder, Status::NotFound, "text/plain", "not found", 9);
        return;
    case ArchiveMode::wrongLength:
        // The HTTP message is consistent in itself: with the default ten-byte archive it announces
        // 11 and sends 11. Only the manifest's size and digest contradict it.
        answerWhole(responder, Status::Ok, type, archive + 'x', archive.size() + 1);
        return;
    case ArchiveMode::missingLength:
        answerWhole(responder, Status::Ok, type, archive, std::nullopt);
        return;
    case ArchiveMode::oneByteTooMany:
        // With no length in the head, the surplus shows only while the chunks are read: 11 bytes
        // against the manifest's 10.
        answerWhole(responder, Status::Ok, type, archive + 'x', std::nullopt);
        return;
    case ArchiveMode::oneByteTooFew:
        answerWhole(responder, Status::Ok, type, archive.left(archive.size() - 1), std::nullopt);
        return;
    case ArchiveMode::stall:
        answerHalf(responder, type, archive);
        return;
    case ArchiveMode::hugeChunk:
        answerHugeChunk(responder, type, archive);
        return;
    }
}

void UpdateServiceStandIn::hold(QHttpServerResponder&& responder) {
    // Holding the responder keeps the connection open without another byte.
    m_held.push_back(std::make_unique<QHttpServerResponder>(std::move(responder)));
}

} // namespace testing_update_service
