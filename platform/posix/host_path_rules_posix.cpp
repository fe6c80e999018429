#include "platform/path_rules.h"

namespace platform {

const PathRules& hostPathRules() {
    static const PosixPathRules rules;
    return rules;
}

} // namespace platform
