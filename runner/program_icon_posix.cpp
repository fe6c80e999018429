#include "runner/program_icon.h"

namespace runner {

void useProgramIcon(QWidget&) {}

} // namespace runner
