#pragma once

#include "platform/file_system.h"
#include "platform/json.h"
#include "tolvane/extensions/files/path_rules.h"

#include <QCoroTask>
#include <QString>

#include <optional>
#include <string>

namespace tolvane::extensions::files {

// A phone's "file_explorer_request" in mode "file", as read from its message.
struct WorkspaceFileRequest {
    // As given, an absolute path.
    std::string cwd;
    // A path relative to the workspace, an absolute path or a file URI.
    std::string path;
    // Present: the workspace must be this agent's working folder (it may be empty, which no
    // agent matches).
    std::optional<platform::json::value> agentId;
    qint64 maxBytes = 2'097'152;
};

inline constexpr qint64 kMaxWorkspaceFileBytes = 2'097'152;

// None unless `mode` is "file", `cwd` is text naming an absolute path, `path` is text and
// `maxBytes`, when given, is an integer from 1 to 2,097,152.
std::optional<WorkspaceFileRequest>
readWorkspaceFileRequest(const platform::json::object& message,
                         const PathRules& rules = hostPathRules());

// The answer for a file of a workspace the desktop knows: the file must lie strictly below the
// workspace's real folder as named, after its links are resolved and still after it was read,
// be a regular file of at most `maxBytes` bytes (empty ones too) and not change while read.
// Gives {cwd, path, mode, directory: null, file: {path, content (base64), encoding, mimeType,
// mime, size, kind}, error: null}. Fails with ExtensionException "file_path_forbidden" for a
// path outside the workspace, the codes of readBoundedFile and localSourcePath, and the file
// system's errors. Runs on a worker thread; `fileSystem` and `rules` must outlive the call.
QCoro::Task<platform::json::object>
readWorkspaceFile(WorkspaceFileRequest request,
                  const platform::FileSystem& fileSystem = platform::hostFileSystem(),
                  const PathRules& rules = hostPathRules());

// The answer to every failed read: {file: null, error: "file_unavailable"}.
platform::json::object workspaceFileUnavailable();

// The MIME type a served file is announced with, by the lower-cased extension of its path;
// "application/octet-stream" for any other or none.
QString workspaceFileMime(const QString& path);

} // namespace tolvane::extensions::files
