#pragma once

#include "platform/async/timing.h"
#include "platform/json.h"
#include "tolvane/extensions/images/described_image.h"
#include "tolvane/extensions/images/image_context.h"
#include "tolvane/extensions/images/image_upload.h"
#include "tolvane/extensions/images/remote_image.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tolvane::extensions::images {

// What tests set; the defaults are the production values.
struct CloudImagesOptions {
    std::chrono::milliseconds pendingLifetime{120000};
    std::size_t maxPerClient = 4;
    std::size_t maxImages = 64;
    qint64 maxReservedBytes = 67'108'864;
    RemoteImageOptions remote;
    ImageUploadOptions upload;
};

// The "pelvaro-images" provider: a phone has an image source of an agent described (loaded,
// checked, and reported by size, MIME type and MD5 under a token that lives 120 seconds), then
// has exactly those bytes uploaded to object storage under a grant it passes on. Memory held for
// phones is bounded: 4 images per client, 64 in all, 64 MiB of described images. Lives on the
// loop; `close` drops every pending image, uploads in flight finish on their own.
class CloudImages {
public:
    using Map = platform::json::object;
    // The agent's workspace and its thread loader; fails as the session service does.
    using ContextResolver = std::function<QCoro::Task<std::shared_ptr<ImageContext>>(std::string)>;

    CloudImages(ContextResolver resolver, std::vector<QString> imageRoots,
                CloudImagesOptions options = {});
    ~CloudImages();
    CloudImages(const CloudImages&) = delete;
    CloudImages& operator=(const CloudImages&) = delete;

    // {token, size, mime, md5} for "describe", {uploaded: true} for "upload", {imageError: code}
    // for every failure. Never fails.
    QCoro::Task<Map> handle(Map query, std::string clientId);

    // Drops the client's pending images (not its uploads in flight).
    void closeClient(const std::string& clientId);
    // Once: every later query answers "image_unavailable".
    void close();

    // What the service holds now, for tests and benchmarks.
    std::size_t pendingCount() const { return m_pending.size(); }
    qint64 reservedBytes() const { return m_reservedBytes; }

private:
    struct Pending {
        std::string clientId;
        std::string agentId;
        std::unique_ptr<platform::OneShotTimer> expiry;
        std::optional<DescribedImage> image;
    };

    QCoro::Task<Map> serve(Map query, std::string clientId);
    QCoro::Task<Map> describe(Map query, std::string clientId, std::string agentId);
    QCoro::Task<Map> upload(Map query, std::string clientId, std::string agentId);
    QCoro::Task<DescribedImage> describeFor(std::string agentId, std::string source, bool raw);
    void remove(const std::string& token);
    void release(Pending& pending);
    std::size_t clientCount(const std::string& clientId) const;

    ContextResolver m_resolver;
    std::vector<QString> m_imageRoots;
    CloudImagesOptions m_options;
    std::map<std::string, std::shared_ptr<Pending>> m_pending;
    std::set<std::shared_ptr<Pending>> m_uploading;
    qint64 m_reservedBytes = 0;
    bool m_closed = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The answer code a failure of the image service becomes.
std::string imageErrorCode(const std::exception_ptr& failure);

} // namespace tolvane::extensions::images
