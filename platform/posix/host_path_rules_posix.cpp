#include "platform/path_rules.h"

namespace platform {

const PathRules& hostPathRules() {
    static const PosixPathRules rules;
    return rules;
}

Qt::CaseSensitivity hostPathCaseSensitivity() {
    return Qt::CaseSensitive;
}

} // namespace platform
