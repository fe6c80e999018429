#pragma once

#include "platform/json.h"
#include "tolvane/extensions/images/described_image.h"

#include <QCoroTask>
#include <QSslConfiguration>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace tolvane::extensions::images {

// Where grants may send images, and how; the defaults are the production values.
struct ImageUploadOptions {
    // The object-storage upload host a grant's URL must name exactly.
    QString host;
    quint16 port = 443;
    // None trusts the system's CAs; certificate and host-name checks stay on.
    std::optional<QSslConfiguration> tls;
    // The connection, and the whole upload.
    std::chrono::milliseconds timeout{25000};
    // Milliseconds since the epoch, for the grant's expiry.
    std::function<qint64()> now;

    ImageUploadOptions();
};

// Fails with ExtensionException "invalid_image_grant" unless the grant lets exactly this image
// go to the upload host: `uploadUrl` https on the host and port, no user information or
// fragment, path "/images/" + `id` + "/upload" (a query may follow); `id` of 36 characters among
// a-f, 0-9 and "-"; `expiresAt` later than now; `headers` exactly "Content-Length",
// "Content-MD5" and "Content-Type" with the image's size, MD5 and MIME type.
void validateImageGrant(const DescribedImage& image, const platform::json::object& grant,
                        const ImageUploadOptions& options);

// PUTs the image to the grant's URL with exactly the grant's three headers, following no
// redirect. Checks the grant again first. Fails with "invalid_image_grant", with
// "image_upload_failed" for an answer outside 200 to 299, and otherwise for time-outs and
// network failures.
QCoro::Task<void> uploadImage(DescribedImage image, platform::json::object grant,
                              ImageUploadOptions options);

} // namespace tolvane::extensions::images
