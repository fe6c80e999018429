#pragma once

// The extensions compare and spell paths with the platform's path rules.
#include "platform/path_rules.h"

namespace tolvane::extensions::files {

using platform::hostPathRules;
using platform::pathInsideRoot;
using platform::pathKey;
using platform::PathRules;
using platform::PosixPathRules;
using platform::samePath;
using platform::SourceKind;
using platform::WindowsPathRules;
using platform::withinPath;

} // namespace tolvane::extensions::files
