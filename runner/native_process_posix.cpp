#include "runner/native_process.h"

namespace runner {

void prepareNativeProcess() {}

} // namespace runner
