#pragma once

#include "tolvane/extensions/files/path_rules.h"

#include <QString>

namespace tolvane::extensions::files {

// Accepts a path or a file URI that names a local file: a relative path comes back unchanged
// (the caller places it below its workspace), an absolute one only when it names a local drive
// (C:\..., or "/..." under POSIX rules). Fails with ExtensionException "image_path_forbidden" for
// empty text, text holding U+0000, a malformed file URI or one with a host, query or fragment or
// an escaped separator, UNC and device paths, paths rooted without a drive and drive-relative
// paths ("D:x").
QString localSourcePath(const QString& text, const PathRules& rules = hostPathRules());

} // namespace tolvane::extensions::files
