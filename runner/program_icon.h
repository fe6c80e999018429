#pragma once

class QWidget;

namespace runner {

// The program's own icon for the window's class. Windows: the program's icon group 101, at the
// system's icon sizes; elsewhere programs carry no icon of their own and the application sets
// the window's icon itself.
void useProgramIcon(QWidget& window);

} // namespace runner
