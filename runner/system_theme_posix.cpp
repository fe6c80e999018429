#include "runner/system_theme.h"

namespace runner {

void followSystemTheme(QWidget&) {}

} // namespace runner
