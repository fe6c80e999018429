/*
 * Finds the bytes behind an image source and hands them to DescribedImage::of. describeImage picks
 * the way from the form of the source: decoding, an https fetch or localImage. localImage tries
 * its routes in a fixed order: uploads, the workspace, temporary attachment copies, then generated
 * image data from the thread. The thread is loaded through the context when a route needs it, so a
 * plain workspace file is read without it. A route either returns bytes, throws, or leaves the
 * path to the next one, and a path that none of them takes is forbidden.
 */
#include "tolvane/extensions/images/image_sources.h"

#include "platform/async/failures.h"
#include "platform/hashes.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "tolvane/extensions/extension_exception.h"
#include "tolvane/extensions/files/bounded_read.h"
#include "tolvane/extensions/files/local_source_path.h"
#include "tolvane/extensions/files/private_path.h"
#include "tolvane/extensions/files/safe_file_name.h"
#include "tolvane/extensions/images/image_data.h"
#include "tolvane/extensions/images/thread_image_history.h"

#include <QDir>

#include <optional>

namespace tolvane::extensions::images {

namespace {

namespace json = platform::json;
using files::hostPathRules;

[[noreturn]] void pathForbidden() {
    throw ExtensionException("image_path_forbidden");
}

const platform::FileSystem& fs() {
    return platform::hostFileSystem();
}

// Whether some source names the same absolute path as `path`.
bool authorized(const QString& path, const std::vector<std::string>& sources) {
    for (const std::string& source : sources) {
        try {
            // A thread may name sources that cannot be converted to a local path. Such a source
            // throws and is passed over, so that it does not hide a match later in the list.
            // Relative sources are no match either, because no folder is known here to resolve
            // them against.
            const QString converted = files::localSourcePath(platform::toQString(source));
            if (hostPathRules().sourceKind(converted) == files::SourceKind::absolute &&
                files::samePath(converted, path))
                return true;
        } catch (const ExtensionException&) {
        }
    }
    return false;
}

// "upload_<version-4 uuid>/<a name safeFileName keeps>".
bool isUploadFileName(const QStringList& components) {
    static const platform::Regex folder(
        "^upload_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$",
        {.caseInsensitive = true});
    // Exactly two components are required, so a file in a subfolder of the upload folder, which
    // gives three, is refused.
    return components.size() == 2 && folder.search(platform::toUtf8(components[0])) &&
           files::safeFileName(components[1]) == components[1];
}

// What the file name of a temporary copy claims about its content. temporaryFile holds both claims
// against the bytes it read.
struct TemporaryName {
    QString digest;
    QString mime;
};

std::optional<TemporaryName> temporaryAttachmentName(const QString& relative) {
    // Either slash is taken as the separator. The digest must be 64 lowercase hex digits, and
    // "jpeg" is no accepted ending, only "jpg".
    static const platform::Regex form(
        R"(^velmora-attachments-[A-Za-z0-9]{6}[\\/]([0-9a-f]{64})\.(png|jpg|webp|gif)$)");
    const auto match = form.firstMatch(platform::toUtf8(relative));
    if (!match)
        return std::nullopt;
    // The groups can be read without a test because both take part in every match. The last case
    // below can stand for gif because the pattern lets no fifth ending through.
    const std::string& extension = *match->groups[2];
    const QString mime = extension == "png"    ? QStringLiteral("image/png")
                         : extension == "jpg"  ? QStringLiteral("image/jpeg")
                         : extension == "webp" ? QStringLiteral("image/webp")
                                               : QStringLiteral("image/gif");
    return TemporaryName{platform::toQString(*match->groups[1]), mime};
}

QCoro::Task<QByteArray> uploadFile(QString root, QString path) {
    try {
        // The path is proven before the read and again after it, so bytes are returned only if the
        // path still passes once they are in memory. The read uses the proven path, while the
        // second check starts again from the path as given.
        auto proving = files::verifyPrivatePath(root, path, true);
        const QString proven = co_await std::move(proving);
        auto reading = files::readBoundedFile(proven, kMaxImageBytes);
        QByteArray bytes = co_await std::move(reading);
        auto again = files::verifyPrivatePath(root, path, true);
        co_await std::move(again);
        imageMime(bytes);
        co_return bytes;
    } catch (const ExtensionException& error) {
        // Callers of the upload route see one code for a refused path, so this one is translated.
        // Other codes, such as "invalid_image" from imageMime, pass through unchanged.
        if (error.code() == "attachment_forbidden")
            pathForbidden();
        throw;
    }
}

QCoro::Task<QByteArray> temporaryFile(QString tempRoot, QString path, TemporaryName name) {
    // No translation happens in this function, unlike in uploadFile: "attachment_forbidden"
    // reaches the caller of localImage as it is.
    auto proving = files::verifyPrivatePath(tempRoot, path, true);
    const QString proven = co_await std::move(proving);
    auto reading = files::readBoundedFile(proven, kMaxImageBytes);
    QByteArray bytes = co_await std::move(reading);
    const std::string digest =
        platform::sha256Hex(std::string_view(bytes.constData(), bytes.size()));
    // Bytes of no known format make imageMime throw. That leaves sameType false, so they end in
    // the same "invalid_image" as a wrong digest or a type that differs from the file's ending.
    bool sameType = false;
    try {
        sameType = imageMime(bytes) == name.mime;
    } catch (const ExtensionException&) {
    }
    if (platform::toQString(digest) != name.digest || !sameType)
        throw ExtensionException("invalid_image");
    auto again = files::verifyPrivatePath(tempRoot, path, true);
    co_await std::move(again);
    co_return bytes;
}

// The root as given and, when its links lead elsewhere, as they lead: the upload store names
// its files below the real folder.
std::vector<QString> rootSpellings(const QString& root) {
    // The given spelling comes first and is present even when the root cannot be resolved, so the
    // result is never empty and front() is valid.
    std::vector<QString> spellings{hostPathRules().absolute(root)};
    try {
        const QString real = fs().canonicalPath(spellings.front());
        if (!files::samePath(real, spellings.front()))
            spellings.push_back(real);
    } catch (const platform::FileSystemError&) {
        // A root that does not resolve holds no upload under its real name either.
    }
    return spellings;
}

// The uploads folder of the first image root that holds `path`, with that root.
std::optional<std::pair<QString, QString>> uploadsHolding(const QString& path,
                                                          const std::vector<QString>& roots) {
    for (const QString& root : roots) {
        for (const QString& spelling : rootSpellings(root)) {
            const QString uploads = hostPathRules().join(spelling, QStringLiteral("uploads"));
            // The uploads folder itself is no upload, so a path equal to it is passed over like a
            // path outside.
            if (files::samePath(path, uploads) || !files::withinPath(uploads, path))
                continue;
            // The spelling that matched is returned, not the root as configured, so that the later
            // checks compare the path with a root written the same way.
            return std::pair{spelling, uploads};
        }
    }
    return std::nullopt;
}

} // namespace

QCoro::Task<QByteArray> localImage(std::shared_ptr<ImageContext> context, std::string source,
                                   std::vector<QString> imageRoots) {
    const files::PathRules& rules = hostPathRules();
    const QString path = files::localSourcePath(platform::toQString(source));
    const bool absolute = rules.sourceKind(path) == files::SourceKind::absolute;

    if (absolute) {
        const QString normalised = rules.absolute(path);
        // Once a path lies below an uploads folder, this block returns or throws. It never falls
        // through to the workspace route, even if the workspace folder contains the uploads
        // folder.
        if (const auto holding = uploadsHolding(normalised, imageRoots)) {
            const auto& [root, uploads] = *holding;
            const QString inside = files::pathInsideRoot(uploads, normalised);
            const QStringList components = rules.components(rules.relativePath(uploads, inside));
            if (!isUploadFileName(components))
                pathForbidden();
            auto loading = context->referenceContext();
            const std::shared_ptr<const ImageContext> loaded = co_await std::move(loading);
            // The list of viewed images is asked here, not the wider imageSources: an upload that
            // the thread merely mentions, for example in Markdown, is refused.
            if (!authorized(normalised, loaded->viewedImageSources()))
                pathForbidden();
            auto reading = uploadFile(root, normalised);
            co_return co_await std::move(reading);
        }
    }

    const QString workspace = fs().canonicalPath(context->workspace());
    const QString candidate = absolute ? rules.absolute(path) : rules.join(workspace, path);
    bool missing = false;
    std::optional<QString> real;
    try {
        // Links are resolved before the workspace test. If a link inside the workspace leads to a
        // file elsewhere, real is that other place and the file is not read by this route.
        real = fs().canonicalPath(candidate);
    } catch (const platform::FileSystemError&) {
        missing = true;
    }
    // A file that exists but cannot be read fails as it is: no other way serves it.
    if (real && files::withinPath(workspace, *real)) {
        auto reading = files::readBoundedFile(*real, kMaxImageBytes);
        co_return co_await std::move(reading);
    }
    // The missing file is only noted here, since the thread may still hold the image's data. The
    // code "image_not_found" is thrown once that search has failed too.
    const bool notFound = missing && files::withinPath(workspace, candidate);

    if (absolute) {
        const QString tempRoot = fs().canonicalPath(QDir::tempPath());
        const QString inside = files::pathInsideRoot(tempRoot, candidate);
        if (const auto name = temporaryAttachmentName(rules.relativePath(tempRoot, inside))) {
            auto loading = context->referenceContext();
            const std::shared_ptr<const ImageContext> loaded = co_await std::move(loading);
            // A well-named temporary file that the thread does not name is not refused at once; it
            // goes on to the search for generated data.
            if (authorized(candidate, loaded->imageSources())) {
                auto reading = temporaryFile(tempRoot, candidate, *name);
                co_return co_await std::move(reading);
            }
        }
    }

    // The load's failure is caught as a value so that a missing workspace file can take
    // precedence: with notFound set the caller gets "image_not_found", otherwise the loader's own
    // failure.
    auto loading =
        platform::outcomeOf<std::shared_ptr<const ImageContext>>(context->referenceContext());
    platform::Outcome<std::shared_ptr<const ImageContext>> loaded = co_await std::move(loading);
    if (loaded.failure) {
        if (notFound)
            throw ExtensionException("image_not_found");
        std::rethrow_exception(loaded.failure);
    }
    // The thread is copied into a value of its own, because the pointer from take() lasts only
    // until the end of this statement.
    const json::value thread = loaded.take()->thread();
    // The lookup gets the source as the caller wrote it, not the converted or normalised path.
    if (const auto data = codexGeneratedImageData(thread, platform::toQString(source)))
        co_return decodeRaster(*data);
    if (notFound)
        throw ExtensionException("image_not_found");
    pathForbidden();
}

QCoro::Task<DescribedImage> describeImage(std::shared_ptr<ImageContext> context, std::string source,
                                          bool raw, std::vector<QString> imageRoots,
                                          RemoteImageOptions remote) {
    // The byte length is compared first, so the UTF-16 units are counted only for texts long
    // enough to exceed the limit.
    if (source.empty() ||
        (source.size() > static_cast<std::size_t>(kMaxImageTextUnits) &&
         platform::utf16Length(source) > static_cast<std::size_t>(kMaxImageTextUnits)))
        throw ExtensionException("invalid_image");
    QByteArray bytes;
    // The raw flag wins over the form of the text, so raw text starting with "https:" is decoded
    // and not fetched. The prefixes are matched in lower case; a source with another scheme or
    // spelling goes to localImage.
    if (raw || source.starts_with("data:")) {
        bytes = decodeRaster(source);
    } else if (source.starts_with("https:")) {
        auto fetching = remoteImage(platform::toQString(source), std::move(remote));
        bytes = co_await std::move(fetching);
    } else {
        auto reading = localImage(std::move(context), std::move(source), std::move(imageRoots));
        bytes = co_await std::move(reading);
    }
    co_return DescribedImage::of(std::move(bytes));
}

} // namespace tolvane::extensions::images
