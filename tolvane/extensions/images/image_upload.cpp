/*
 * Checks that an upload grant fits one particular image and then sends that image with it.
 * uploadImage calls validateImageGrant before it builds the request, and the later steps lean on
 * what was checked: the URL's host, the encoded path and the three string headers. Each broken
 * condition ends in the same "invalid_image_grant", without telling which one failed.
 */
#include "tolvane/extensions/images/image_upload.h"

#include "marquell/service_constants.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "tolvane/extensions/extension_exception.h"
#include "tolvane/extensions/images/https_exchange.h"

#include <QDateTime>
#include <QUrl>

#include <cmath>

namespace tolvane::extensions::images {

namespace {

namespace json = platform::json;

constexpr qint64 maxAnswerBytes = 65'536;

[[noreturn]] void invalidGrant() {
    throw ExtensionException("invalid_image_grant");
}

// The reference points into the grant, so it is valid only while the grant lives unchanged.
const json::string& grantText(const json::object& grant, std::string_view key) {
    const json::string* text = platform::jsonString(grant, key);
    if (!text)
        invalidGrant();
    return *text;
}

QUrl grantUrl(const json::object& grant) {
    // Strict parsing does not repair a malformed URL but yields an invalid one, which the isValid
    // test in validateImageGrant catches.
    return QUrl(platform::toQString(grantText(grant, "uploadUrl")), QUrl::StrictMode);
}

} // namespace

ImageUploadOptions::ImageUploadOptions()
    : host(platform::toQString(marquell::service::defaultImageUploadHost))
    , now([] { return QDateTime::currentMSecsSinceEpoch(); }) {}

void validateImageGrant(const DescribedImage& image, const json::object& grant,
                        const ImageUploadOptions& options) {
    // port(443) stands in for a port the URL leaves out. With options.port at 443 the URL may omit
    // it; with 8443 the URL has to spell it out.
    const QUrl url = grantUrl(grant);
    if (!url.isValid() || url.isRelative() || url.scheme() != QStringLiteral("https") ||
        url.host() != options.host || url.port(443) != options.port || !url.userInfo().isEmpty() ||
        url.hasFragment())
        invalidGrant();
    // The id is checked before it becomes part of the expected path, so it cannot bring in a
    // slash, a dot or a percent sign.
    static const platform::Regex idForm("^[a-f0-9-]{36}$");
    const std::string id(grantText(grant, "id"));
    if (!idForm.search(id))
        invalidGrant();
    const std::string expected = std::string(marquell::service::imageUploadPathPrefix) + id +
                                 std::string(marquell::service::imageUploadPathSuffix);
    // The path is compared in its encoded form, the same form that uploadImage sends as the
    // request target.
    if (url.path(QUrl::FullyEncoded).toStdString() != expected)
        invalidGrant();

    const std::optional<double> expiresAt = platform::jsonNumber(grant, "expiresAt");
    // Comparisons with NaN are false, so NaN would slip past the expiry test without isfinite. A
    // grant that expires exactly now is already refused.
    if (!expiresAt || !std::isfinite(*expiresAt) ||
        *expiresAt <= static_cast<double>(options.now()))
        invalidGrant();

    const json::object* headers = platform::jsonObject(grant, "headers");
    // Three entries, with all three names found below, leave no room for another header.
    // uploadImage relies on this when it copies every entry and reads each value as a string.
    if (!headers || headers->size() != 3)
        invalidGrant();
    const std::string length = std::to_string(image.bytes.size());
    const std::string md5 = platform::toUtf8(image.md5);
    const std::string mime = platform::toUtf8(image.mime);
    const json::string* contentLength = platform::jsonString(*headers, "Content-Length");
    const json::string* contentMd5 = platform::jsonString(*headers, "Content-MD5");
    const json::string* contentType = platform::jsonString(*headers, "Content-Type");
    if (!contentLength || *contentLength != length || !contentMd5 || *contentMd5 != md5 ||
        !contentType || *contentType != mime)
        invalidGrant();
}

QCoro::Task<void> uploadImage(DescribedImage image, json::object grant,
                              ImageUploadOptions options) {
    // The expiry is measured against the clock at this moment, so a grant that was valid at an
    // earlier check can still fail here.
    validateImageGrant(image, grant, options);
    const QUrl url = grantUrl(grant);
    HttpsRequest request;
    request.connectTo = url.host();
    request.port = options.port;
    request.peerName = url.host();
    request.method = "PUT";
    request.target = url.path(QUrl::FullyEncoded).toUtf8();
    // path() leaves out the query, so it is added by hand; without it the server would get a
    // different URL from the one granted.
    if (url.hasQuery())
        request.target += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    // The grant's own order and spelling: they are what the storage signed.
    for (const auto& header : grant.at("headers").as_object())
        request.headers.append(
            {QByteArray::fromStdString(std::string(header.key())),
             QByteArray::fromStdString(std::string(header.value().as_string()))});
    request.body = image.bytes;
    request.tls = options.tls;
    request.maxBody = maxAnswerBytes;
    request.connectTimeout = options.timeout;
    request.timeout = options.timeout;
    auto sending = httpsExchange(std::move(request));
    const HttpsResponse response = co_await std::move(sending);
    // A redirect such as 302 lies outside the range and counts as a failed upload.
    if (response.status < 200 || response.status > 299)
        throw ExtensionException("image_upload_failed");
}

} // namespace tolvane::extensions::images
