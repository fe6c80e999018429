#pragma once

namespace runner {

// Windows: from now on the program's log goes to its standard error wherever that leads (a
// console, a pipe, a file), and where it has none to the platform's default. Elsewhere Qt
// already logs there.
void logToStandardError();

} // namespace runner
