#pragma once

#include "platform/data_protection.h"

namespace platform {

// What a failed CryptUnprotectData says about the bytes, by its GetLastError code: only a
// bad-data error means they are not this user's protected data.
DataProtectionError::Cause unprotectFailureCause(unsigned long error);

} // namespace platform
