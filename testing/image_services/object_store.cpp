/*
 * Checks each upload against its own headers and keeps the matching ones in memory in order of
 * arrival. A forced status is looked at first and skips both the checks and the store.
 */
#include "testing/image_services/object_store.h"

#include <QCryptographicHash>
#include <QRegularExpression>

namespace testing_images {

ObjectStore::ObjectStore(const QSslConfiguration& serverTls)
    : m_server(serverTls, [this](const StandInRequest& request) { return answer(request); }) {}

QByteArray ObjectStore::answer(const StandInRequest& request) {
    if (m_forced) {
        if (*m_forced >= 300 && *m_forced < 400)
            return httpRedirect(*m_forced, "https://127.0.0.1/elsewhere");
        return httpAnswer(*m_forced, "refused");
    }
    static const QRegularExpression path(
        QStringLiteral("^/images/([a-f0-9-]{36})/upload(\\?.*)?$"));
    const auto match = path.match(QString::fromUtf8(request.target));
    // Content-MD5 carries the base64 of the raw 16-byte digest (24 characters), not its hex form.
    const QByteArray md5 =
        QCryptographicHash::hash(request.body, QCryptographicHash::Md5).toBase64();
    // The length is compared as text, so an upload without a Content-Length is refused even when
    // its body is empty: "" is not "0".
    const bool matches =
        request.method == "PUT" && match.hasMatch() &&
        request.header("Content-Length") == QByteArray::number(request.body.size()) &&
        request.header("Content-MD5") == md5 && !request.header("Content-Type").isEmpty();
    if (!matches)
        return httpAnswer(400, "the upload does not match its grant");
    m_stored.push_back({match.captured(1), request.header("Content-Type"), request.body});
    if (m_noContent)
        return "HTTP/1.1 204 No Content\r\n\r\n";
    return httpAnswer(200, "stored");
}

} // namespace testing_images
