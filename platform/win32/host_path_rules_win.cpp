/*
 * Gives Windows path rules from one shared object, built on first use.
 */
#include "platform/path_rules.h"

namespace platform {

const PathRules& hostPathRules() {
    static const WindowsPathRules rules;
    return rules;
}

Qt::CaseSensitivity hostPathCaseSensitivity() {
    return Qt::CaseInsensitive;
}

} // namespace platform
