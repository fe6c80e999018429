#include "runner/standard_error_log.h"

namespace runner {

void logToStandardError() {}

} // namespace runner
