#include "platform/path_rules.h"

namespace platform {

const PathRules& hostPathRules() {
    static const WindowsPathRules rules;
    return rules;
}

} // namespace platform
