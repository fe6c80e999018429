/*
 * Answers a request for one workspace file with a JSON map that holds the bytes as base64.
 * readWorkspaceFileRequest turns a message into a checked request or none; readWorkspaceFile takes
 * that request to a worker, where readNow resolves the path, tests it against the workspace, reads
 * the file and builds the answer. Failures on the worker leave as exceptions, and
 * workspaceFileUnavailable is a separate answer that none of these functions returns by itself.
 */
#include "tolvane/extensions/files/workspace_file.h"

#include "platform/async/worker.h"
#include "platform/base64.h"
#include "platform/text.h"
#include "tolvane/extensions/extension_exception.h"
#include "tolvane/extensions/files/bounded_read.h"
#include "tolvane/extensions/files/local_source_path.h"

#include <QFileInfo>
#include <QHash>

namespace tolvane::extensions::files {

namespace {

namespace json = platform::json;

// Covers paths that lead out of the workspace; localSourcePath and the bounded read throw codes of
// their own, such as "image_path_forbidden", through the same call.
[[noreturn]] void forbidden() {
    throw ExtensionException("file_path_forbidden");
}

// The file's base64, written straight into the answer's own string: the one copy of the file's
// bytes that the answer holds.
json::string base64Content(const QByteArray& bytes) {
    json::string content;
    const std::size_t length = platform::base64EncodedLength(std::size_t(bytes.size()));
    content.reserve(length);
    // grow works within the capacity reserved above and leaves the new characters unset, so the
    // encoder has to write all `length` of them.
    content.grow(length);
    platform::base64EncodeTo(content.data(), std::string_view(bytes.constData(), bytes.size()));
    return content;
}

json::object fileAnswer(const WorkspaceFileRequest& request, const QString& requested,
                        const QString& resolved, const QByteArray& bytes) {
    const std::string path = platform::toUtf8(requested);
    // The type follows the resolved path: a link "a.txt" that leads to "b.png" is answered under
    // its own path but as image/png.
    const std::string mime = platform::toUtf8(workspaceFileMime(resolved));
    json::object file;
    file["path"] = path;
    file["content"] = base64Content(bytes);
    file["encoding"] = "base64";
    file["mimeType"] = mime;
    file["mime"] = mime;
    file["size"] = bytes.size();
    // Does not depend on the type: a .txt file is "binary" too, its text being sent as base64.
    file["kind"] = "binary";
    json::object answer;
    answer["cwd"] = request.cwd;
    answer["path"] = path;
    answer["mode"] = "file";
    answer["directory"] = nullptr;
    answer["file"] = std::move(file);
    answer["error"] = nullptr;
    return answer;
}

json::object readNow(const WorkspaceFileRequest& request, const platform::FileSystem& fs,
                     const PathRules& rules) {
    // The real path is the base of every comparison below; if cwd were a link and kept as such,
    // the resolved file would not lie under it.
    const QString workspace = fs.canonicalPath(platform::toQString(request.cwd));
    const QString source = localSourcePath(platform::toQString(request.path), rules);
    const QString requested = rules.sourceKind(source) == SourceKind::absolute
                                  ? rules.absolute(source)
                                  : rules.join(workspace, source);
    if (!withinPath(workspace, requested, false, rules))
        forbidden();
    // A link inside the workspace may lead out of it, so the resolved path is tested as well as
    // the spelled one.
    const QString resolved = fs.canonicalPath(requested);
    if (!withinPath(workspace, resolved, false, rules))
        forbidden();
    // Reads the resolved path because the bounded read refuses links. `true` admits an empty file,
    // which is answered with size 0.
    const QByteArray bytes = readBoundedFileNow(resolved, request.maxBytes, true, fs, rules);
    // Resolves the request once more after the read: if a link was switched to lead outside
    // meanwhile, the bytes are dropped.
    if (!withinPath(workspace, fs.canonicalPath(requested), false, rules))
        forbidden();
    return fileAnswer(request, requested, resolved, bytes);
}

} // namespace

std::optional<WorkspaceFileRequest> readWorkspaceFileRequest(const json::object& message,
                                                             const PathRules& rules) {
    const json::string* mode = platform::jsonString(message, "mode");
    const json::string* cwd = platform::jsonString(message, "cwd");
    const json::string* path = platform::jsonString(message, "path");
    if (!mode || *mode != "file" || !cwd || !path)
        return std::nullopt;
    if (rules.sourceKind(platform::toQString(*cwd)) != SourceKind::absolute)
        return std::nullopt;
    WorkspaceFileRequest request;
    request.cwd = std::string(*cwd);
    request.path = std::string(*path);
    // Absent or null keeps the limit that the request starts with. A value outside 1 to
    // kMaxWorkspaceFileBytes, or one that is no integer, rejects the whole request instead of
    // being clamped.
    if (const json::value* limit = message.if_contains("maxBytes"); limit && !limit->is_null()) {
        const std::optional<std::int64_t> bytes = platform::jsonInteger(message, "maxBytes");
        if (!bytes || *bytes < 1 || *bytes > kMaxWorkspaceFileBytes)
            return std::nullopt;
        request.maxBytes = *bytes;
    }
    // Copied as it came, whatever its JSON type; null counts as absent.
    if (const json::value* agent = message.if_contains("agentId"); agent && !agent->is_null())
        request.agentId = *agent;
    return request;
}

QCoro::Task<json::object> readWorkspaceFile(WorkspaceFileRequest request,
                                            const platform::FileSystem& fileSystem,
                                            const PathRules& rules) {
    const platform::FileSystem* fs = &fileSystem;
    const PathRules* pathRules = &rules;
    // The request is owned by the work, but the file system and rules are held by pointer and must
    // outlive the run.
    auto work = [request = std::move(request), fs, pathRules] {
        return readNow(request, *fs, *pathRules);
    };
    co_return co_await platform::runOnWorker(std::move(work));
}

json::object workspaceFileUnavailable() {
    json::object answer;
    answer["file"] = nullptr;
    answer["error"] = "file_unavailable";
    return answer;
}

QString workspaceFileMime(const QString& path) {
    // Keys must be lower case, because the extension is lowered before the lookup.
    static const QHash<QString, QString> types = {
        {QStringLiteral("png"), QStringLiteral("image/png")},
        {QStringLiteral("jpg"), QStringLiteral("image/jpeg")},
        {QStringLiteral("jpeg"), QStringLiteral("image/jpeg")},
        {QStringLiteral("gif"), QStringLiteral("image/gif")},
        {QStringLiteral("webp"), QStringLiteral("image/webp")},
        {QStringLiteral("svg"), QStringLiteral("image/svg+xml")},
        {QStringLiteral("pdf"), QStringLiteral("application/pdf")},
        {QStringLiteral("json"), QStringLiteral("application/json")},
        {QStringLiteral("md"), QStringLiteral("text/markdown")},
        {QStringLiteral("txt"), QStringLiteral("text/plain")},
        {QStringLiteral("yaml"), QStringLiteral("text/plain")},
        {QStringLiteral("yml"), QStringLiteral("text/plain")},
        {QStringLiteral("js"), QStringLiteral("text/plain")},
        {QStringLiteral("ts"), QStringLiteral("text/plain")},
        {QStringLiteral("dart"), QStringLiteral("text/plain")},
        {QStringLiteral("html"), QStringLiteral("text/html")},
        {QStringLiteral("css"), QStringLiteral("text/css")},
    };
    // The text after the last "." of the file name; a name like ".env" has none.
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0)
        return QStringLiteral("application/octet-stream");
    // "Photo.PNG" looks up "png" and gives image/png; "a.tar.gz" looks up "gz", which is not in
    // the table, and falls back to the general type.
    return types.value(name.mid(dot + 1).toLower(), QStringLiteral("application/octet-stream"));
}

} // namespace tolvane::extensions::files
