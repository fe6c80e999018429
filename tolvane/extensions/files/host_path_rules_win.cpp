/*
 * Hands out one shared WindowsPathRules, built on the first call.
 */
#include "tolvane/extensions/files/path_rules.h"

namespace tolvane::extensions::files {

const PathRules& hostPathRules() {
    static const WindowsPathRules rules;
    return rules;
}

} // namespace tolvane::extensions::files
