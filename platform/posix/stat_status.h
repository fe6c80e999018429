#pragma once

#include "platform/file_system.h"

#include <sys/stat.h>

namespace platform::detail {

// What a stat reading says, in the portable form.
FileStatus statusOfStat(const struct stat& info);

} // namespace platform::detail
