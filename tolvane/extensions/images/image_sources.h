#pragma once

#include "tolvane/extensions/images/described_image.h"
#include "tolvane/extensions/images/image_context.h"
#include "tolvane/extensions/images/remote_image.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <memory>
#include <string>
#include <vector>

namespace tolvane::extensions::images {

// Turns an image source a phone found in an agent's output into checked image bytes: bare Base64
// when `raw`, a data URL, an https URL (remoteImage) or a local path or file URI (localImage).
// Fails with ExtensionException "invalid_image" for an empty source or one over 22,369,724
// UTF-16 code units, and with the codes of the way taken and of DescribedImage::of.
QCoro::Task<DescribedImage> describeImage(std::shared_ptr<ImageContext> context, std::string source,
                                          bool raw, std::vector<QString> imageRoots,
                                          RemoteImageOptions remote = {});

// The bytes of a local image, reached in one of four ways only: a file below the agent's
// workspace folder; an uploaded attachment ("uploads/upload_<uuid>/<name>" under an image root)
// that the thread viewed; a temporary attachment copy named by its own SHA-256 that the thread
// names; the inline data of an image the agent generated whose saved file is gone. Fails with
// ExtensionException "image_path_forbidden" (any other path), "image_not_found" (a missing file
// below the workspace without generated data), "invalid_image", "attachment_forbidden" (a
// temporary copy reached through a link), the codes of readBoundedFile, and the thread loader's
// failures.
QCoro::Task<QByteArray> localImage(std::shared_ptr<ImageContext> context, std::string source,
                                   std::vector<QString> imageRoots);

} // namespace tolvane::extensions::images
